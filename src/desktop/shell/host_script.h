#pragma once

#include <string_view>

namespace tovu::desktop::shell {

// The name of the script message channel the host object posts to.
inline constexpr std::string_view kHostChannel = "tovu";

// The script injected into the page before any of its own scripts run: it
// defines `window.tovuHost`, the page's one way to the back-end, and the
// function through which the shell hands it events.
std::string_view host_script();

}  // namespace tovu::desktop::shell
