#pragma once

#include <string>
#include <string_view>

namespace tovu::desktop::shell {

// The custom URI schemes of the window: the page's own origin, and the one
// that plays local media files.
inline constexpr std::string_view kAppScheme = "tovu";
inline constexpr std::string_view kAppHost = "app";
inline constexpr std::string_view kMediaScheme = "tovu-media";
inline constexpr std::string_view kMediaHost = "localhost";

struct WindowConfig {
  std::string label;
  std::string title;
  std::string start_page;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  // Shown until the page paints: its theme's background.
  std::string background;
};

// What the program shows and allows, fixed at build time.
struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig window;
  std::string content_security_policy;
  // Addresses the page may open in the browser.
  std::string open_url_pattern;
};

AppConfig make_app_config();

// Builds the configuration on a thread of its own with an 8 MiB stack and
// waits for it; stops the program when that thread cannot be made.
AppConfig build_app_config_on_large_stack();

// The page's origin, "tovu://app".
std::string app_origin();

}  // namespace tovu::desktop::shell
