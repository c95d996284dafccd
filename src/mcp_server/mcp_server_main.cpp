#include "mcp_server/mcp_server_main.h"

#include <fcntl.h>
#include <unistd.h>

#include "mcp_server/server.h"
#include "mcp_server/tovu_video_tool.h"

namespace tovu::mcp_server {

int mcp_server_main() {
  // Replies get a descriptor of their own and standard output is pointed at
  // standard error, so nothing a library prints can end up in the protocol.
  const int replies = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  const ServerDescription description =
      make_server_description([](const std::string&, JsonValue arguments) {
        return handle_tovu_video(std::move(arguments));
      });
  run_server(description, STDIN_FILENO, replies);
  return 0;
}

}  // namespace tovu::mcp_server
