#include "mcp_server/progress_line.h"

#include <fmt/format.h>
#include <unistd.h>

#include "pipeline/stage_names.h"
#include "platform/fd_write.h"

namespace tovu::mcp_server {

std::string progress_line(pipeline::Stage stage, float fraction) {
  // The percentage is computed in single precision; a value halfway between two
  // whole numbers is written as the even one.
  const float percent = fraction * 100.0f;
  return fmt::format("[tovu-mcp] {} {:.0f}%\n", pipeline::stage_name(stage), percent);
}

bool report_progress(pipeline::Stage stage, float fraction) {
  // One write per line, so lines from other writers never cut into it.
  platform::write_all(STDERR_FILENO, progress_line(stage, fraction));
  return true;
}

}  // namespace tovu::mcp_server
