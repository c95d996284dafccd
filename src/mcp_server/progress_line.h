#pragma once

#include <string>

#include "pipeline/engines.h"

namespace tovu::mcp_server {

// "[tovu-mcp] Separate 40%\n": the stage's name and the fraction done as a
// whole percentage.
std::string progress_line(pipeline::Stage stage, float fraction);

// The tool's progress callback: writes the line whole to standard error and
// always lets the run go on.
bool report_progress(pipeline::Stage stage, float fraction);

}  // namespace tovu::mcp_server
