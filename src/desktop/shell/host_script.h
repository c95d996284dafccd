#pragma once

#include <string>
#include <string_view>

namespace tovu::desktop::shell {

// The name of the script message channel the host object posts to.
inline constexpr std::string_view kHostChannel = "tovu";

// The script injected into the page before any of its own scripts run: it
// defines `window.tovuHost`, the page's one way to the back-end, and the
// function through which the shell hands it events. Media addresses start
// with `media_base`.
std::string host_script(std::string_view media_base);

}  // namespace tovu::desktop::shell
