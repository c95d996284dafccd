#pragma once

#include <span>
#include <string_view>

namespace tovu::desktop {

// One file of the built web front-end, stored brotli-compressed in the program.
struct UiAsset {
  std::string_view path;    // URL path, e.g. "/index.html" or "/assets/index-<hash>.js"
  std::string_view mime;    // Content-Type to serve it with
  std::string_view brotli;  // the file's bytes, brotli-compressed
};

// Every embedded file: index.html, one script module and one style sheet.
std::span<const UiAsset> ui_assets();

// The asset served at a URL path ("/" means "/index.html"), or nullptr.
const UiAsset* find_ui_asset(std::string_view path);

}  // namespace tovu::desktop
