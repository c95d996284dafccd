#pragma once

#include <string>
#include <string_view>

namespace tovu::platform {

// Names the calling thread (the system keeps at most 15 bytes of it).
void set_current_thread_name(std::string_view name);

// The calling thread's name: "main" on the process's first thread, "unnamed" on
// any other thread that was never given a name of its own.
std::string current_thread_name();

}  // namespace tovu::platform
