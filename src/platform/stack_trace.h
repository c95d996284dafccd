#pragma once

#include <string>

namespace tovu::platform {

// The calling thread's stack, one frame a line, innermost first: its number,
// the function's name when the symbol is known, and the module with the offset.
std::string capture_stack_trace();

}  // namespace tovu::platform
