/*
 * Checks the embedded asset table against the built page in the folder TOVU_UI_PAGE_DIR. One test
 * goes from the files on disk to the table and compares the unpacked bytes; another goes from the
 * table back to the HTML, which must name the script and the style sheet. The last one pins down
 * that lookup is exact.
 */
#include "desktop/ui/ui_assets.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;
using tovu::desktop::find_ui_asset;
using tovu::desktop::ui_assets;

namespace {

// A decoding failure is recorded as a test failure, and the bytes unpacked so far are still
// returned.
std::string decompress(std::string_view compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::string out;
  size_t available_in = compressed.size();
  auto next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buffer[4096];
    size_t available_out = sizeof buffer;
    uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    // The decoder moves `next_out` forward, so its distance from the start is the number of bytes
    // written.
    out.append(reinterpret_cast<char*>(buffer), next_out - buffer);
  }
  BrotliDecoderDestroyInstance(state);
  EXPECT_EQ(result, BROTLI_DECODER_RESULT_SUCCESS);
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(UiAssets, TableDecompressesToTheBuiltPage) {
  const fs::path page = TOVU_UI_PAGE_DIR;
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(page)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // generic_string uses forward slashes, so "assets/a.js" under the page folder becomes
    // "/assets/a.js".
    const std::string url = "/" + fs::relative(entry.path(), page).generic_string();
    const auto* asset = find_ui_asset(url);
    // Must end the test, since the pointer is dereferenced below.
    ASSERT_NE(asset, nullptr) << url;
    const std::string original = read_file(entry.path());
    EXPECT_LT(asset->brotli.size(), original.size()) << url;
    EXPECT_EQ(decompress(asset->brotli), original) << url;
  }
  EXPECT_EQ(files, 3u);
  // Three distinct files were found in the table above, so a size of three leaves no room for
  // stale entries.
  EXPECT_EQ(ui_assets().size(), 3u);
}

TEST(UiAssets, PageNamesOneHashedScriptAndStyleSheetOfTheTable) {
  const auto* index = find_ui_asset("/index.html");
  ASSERT_NE(index, nullptr);
  // Compares pointers: "/" must give the very same entry.
  EXPECT_EQ(find_ui_asset("/"), index);
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  const std::string html = decompress(index->brotli);
  int scripts = 0;
  int styles = 0;
  for (const auto& asset : ui_assets()) {
    if (asset.path == "/index.html") continue;
    EXPECT_TRUE(asset.path.starts_with("/assets/index-")) << asset.path;
    // The quotes make the whole path match, not just the start of a longer one.
    EXPECT_NE(html.find("\"" + std::string(asset.path) + "\""), std::string::npos) << asset.path;
    if (asset.path.ends_with(".js")) {
      ++scripts;
      EXPECT_EQ(asset.mime, "text/javascript; charset=utf-8");
    } else if (asset.path.ends_with(".css")) {
      ++styles;
      EXPECT_EQ(asset.mime, "text/css; charset=utf-8");
    }
  }
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(styles, 1);
}

TEST(UiAssets, UnknownPathsFindNothing) {
  // Near misses: a prefix, a folder, a missing slash and a dot segment are not resolved, and an
  // empty path is not taken for "/".
  for (const char* path : {"", "/index.htm", "/assets/", "index.html", "/../index.html"}) {
    EXPECT_EQ(find_ui_asset(path), nullptr) << path;
  }
}
