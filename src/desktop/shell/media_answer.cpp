/*
 * Turns a URL path and an optional Range value into a status, headers and a span of a file,
 * without opening the file or touching a socket. answer_media_request decodes the address to a
 * path, asks the scope before it stats the file, and then fits the requested range to the file's
 * size. media_url_path is the inverse of the decoding. A refusal goes through plain_answer and so
 * names no file.
 */
#include "desktop/shell/media_answer.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>

#include "common/path_text.h"

namespace tovu::desktop::shell {

namespace fs = std::filesystem;

namespace {

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The whole text has to be digits that fit 64 bits: "12x", "+5" and an overflowing number all give
// none.
std::optional<uint64_t> parse_number(std::string_view text) {
  uint64_t n = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// At least one of the two is set once parse_range returns it. "2-5" gives first 2 and last 5, "7-"
// only first, and "-3" only last, meaning the final three bytes.
struct ByteRange {
  std::optional<uint64_t> first;
  std::optional<uint64_t> last;  // with no first: the suffix length
};

// One "bytes=" range; none for anything else.
std::optional<ByteRange> parse_range(std::string_view header) {
  std::string_view text = trim_blanks(header);
  constexpr std::string_view kUnit = "bytes=";
  // substr stops at the text's end, so a short header simply fails the comparison; past this point
  // the text holds at least the six characters cut off next.
  if (ascii_lower(std::string(text.substr(0, kUnit.size()))) != kUnit) return std::nullopt;
  text = trim_blanks(text.substr(kUnit.size()));
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos || text.find(',') != std::string_view::npos)
    return std::nullopt;
  std::string_view a = trim_blanks(text.substr(0, dash)), b = trim_blanks(text.substr(dash + 1));
  ByteRange range;
  // An empty side stays unset, but a side with text that is no number rejects the whole header.
  if (!a.empty() && !(range.first = parse_number(a))) return std::nullopt;
  if (!b.empty() && !(range.last = parse_number(b))) return std::nullopt;
  if (!range.first && !range.last) return std::nullopt;
  if (range.first && range.last && *range.last < *range.first) return std::nullopt;
  return range;
}

std::string_view media_type(const fs::path& path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".mp4", "video/mp4"},       {".m4v", "video/mp4"},       {".mkv", "video/x-matroska"},
      {".mov", "video/quicktime"}, {".avi", "video/x-msvideo"}, {".webm", "video/webm"},
      {".wav", "audio/wav"},       {".mp3", "audio/mpeg"},      {".flac", "audio/flac"},
      {".m4a", "audio/mp4"},       {".ogg", "audio/ogg"},       {".mpg", "video/mpeg"},
      {".mpeg", "video/mpeg"},     {".ts", "video/mp2t"},       {".wmv", "video/x-ms-wmv"},
      {".srt", "text/plain"}};
  const std::string ext = ascii_lower(path.extension().string());
  for (auto [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

}  // namespace

MediaAnswer plain_answer(int status, std::string reason) {
  MediaAnswer answer;
  answer.status = status;
  answer.reason = std::move(reason);
  answer.headers.emplace_back("Content-Length", "0");
  return answer;
}

std::optional<fs::path> media_path_from_url_path(std::string_view url_path) {
  if (url_path.starts_with('/')) url_path.remove_prefix(1);
  auto decoded = percent_decode(url_path);
  if (!decoded) return std::nullopt;
  fs::path path = path_from_text(*decoded);
  // A NUL would cut the path short in c_str(), so stat would look at another name than the one
  // decoded.
  if (!path.is_absolute() || path.native().find('\0') != std::string::npos) return std::nullopt;
  return path;
}

std::string media_url_path(const fs::path& path) {
  std::string out = "/";
  // Bytes, not characters, are encoded, and slashes too: "/v/a b" becomes "/%2Fv%2Fa%20b".
  // unsigned char keeps bytes above 0x7f in the range isalnum accepts.
  for (unsigned char c : path_to_text(path)) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

MediaAnswer answer_media_request(const MediaScope& scope, std::string_view url_path,
                                 std::optional<std::string_view> range) {
  auto path = media_path_from_url_path(url_path);
  if (!path || !scope.admits(*path)) return plain_answer(403, "Forbidden");
  struct stat st;
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path->c_str(), R_OK) != 0)
    return plain_answer(404, "Not Found");
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  MediaAnswer answer;
  answer.file = *path;
  answer.headers.emplace_back("Accept-Ranges", "bytes");
  answer.headers.emplace_back("Content-Type", std::string(media_type(*path)));
  std::optional<ByteRange> wanted = range ? parse_range(*range) : std::nullopt;
  if (!wanted) {
    answer.status = 200;
    answer.reason = "OK";
    answer.length = size;
  } else {
    // For an empty file size - 1 wraps to the largest value; the check below refuses such a file
    // before first or last reaches the answer.
    uint64_t first, last;
    if (wanted->first) {
      first = *wanted->first;
      last = wanted->last ? std::min(*wanted->last, size - 1) : size - 1;
    } else {
      // A suffix longer than the file is cut to it: with 10 bytes, "-3" starts at 7 and "-30" at
      // 0.
      first = size - std::min(*wanted->last, size);
      last = size - 1;
    }
    if (size == 0 || first >= size || (!wanted->first && *wanted->last == 0)) {
      MediaAnswer refused = plain_answer(416, "Range Not Satisfiable");
      refused.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      return refused;
    }
    answer.status = 206;
    answer.reason = "Partial Content";
    answer.offset = first;
    // Both ends are inclusive, hence the + 1: 2-5 is four bytes.
    answer.length = last - first + 1;
    answer.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
  }
  answer.headers.emplace_back("Content-Length", std::to_string(answer.length));
  return answer;
}

}  // namespace tovu::desktop::shell
