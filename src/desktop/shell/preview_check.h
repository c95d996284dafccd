#pragma once

#include <string_view>

#include "desktop/shell/shell.h"

namespace tovu::desktop::shell {

// The self-test's look at the first done card: once it shows, plays its
// Dubbed and then its Original preview, muted, and writes to the debug log
// "preview dubbed plays" (or what stopped it) and the same for "original".
std::string_view preview_check_script();

// Starts that script in the page; from any thread.
void check_preview_when_done(Shell& shell);

}  // namespace tovu::desktop::shell
