#pragma once

#include <string>
#include <vector>

namespace tovu::desktop::shell::testing {

// Drops `uris` at the point (x, y) of the screen of X display `display`, as a
// file manager does: from a window of its own, over the XDND protocol on a
// connection of its own, offering them as "text/uri-list". Returns once the
// window under the point has finished with the drop: empty when it took the
// drop, else what went wrong.
std::string xdnd_drop(const std::string& display, int x, int y,
                      const std::vector<std::string>& uris);

}  // namespace tovu::desktop::shell::testing
