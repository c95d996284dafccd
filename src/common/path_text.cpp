/*
 * Turns file paths into text and back. path_to_text() passes UTF-8 paths through and sends the
 * rest, made absolute, to file_uri(); path_from_text() reverses this with percent_decode(). Text
 * that fails a check on the way back is taken literally.
 */
#include "common/path_text.h"

#include "common/text.h"

namespace tovu {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileUri = "file://";

bool kept_as_is(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie within the text: in "a%0", i is 1 and the size 3, so 3 >= 3 refuses it.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string file_uri(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(kFileUri);
  // Unsigned bytes keep the table indexes within 0 to 15: 0xE9 gives 14 and 9, written %E9.
  for (const unsigned char c : path.native()) {
    if (kept_as_is(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string path_to_text(const fs::path& path) {
  const std::string& bytes = path.native();
  // A UTF-8 path starting "file:" (a relative one) would read as a URI.
  if (is_valid_utf8(bytes) && !bytes.starts_with("file:")) return bytes;
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  return file_uri(ec ? path : absolute);
}

fs::path path_from_text(std::string_view text) {
  if (text.starts_with(kFileUri) && text.substr(kFileUri.size()).starts_with('/')) {
    auto bytes = percent_decode(text.substr(kFileUri.size()));
    // A NUL would cut the name short in a system call, so such text falls through to its literal
    // bytes.
    if (bytes && bytes->find('\0') == std::string::npos) return fs::path(*bytes);
  }
  return fs::path(text);
}

}  // namespace tovu
