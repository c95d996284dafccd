#pragma once

#include "desktop/shell/shell.h"

namespace tovu::desktop::shell {

// The self-test's look at the first done card, started in the page from any
// thread: once the card shows, its Dubbed and then its Original preview are
// played, muted, and the debug log gets "preview dubbed plays" (or what
// stopped it) and the same for "original".
void check_preview_when_done(Shell& shell);

}  // namespace tovu::desktop::shell
