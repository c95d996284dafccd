#include "desktop/worker/http_status.h"

#include <array>
#include <charconv>
#include <utility>

namespace tovu::desktop::worker {
namespace {

constexpr std::array<std::pair<long, std::string_view>, 62> kReasons{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
}};

// Reads a decimal number that fills `text` exactly.
std::optional<uint64_t> read_number(std::string_view text) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

constexpr std::string_view kBytesUnit = "bytes ";

}  // namespace

std::optional<std::string_view> reason_phrase(long status) {
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return reason;
  }
  return std::nullopt;
}

std::string status_with_reason(long status) {
  auto reason = reason_phrase(status);
  return reason ? std::to_string(status) + " " + std::string(*reason) : std::to_string(status);
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  if (!value.starts_with(kBytesUnit)) return std::nullopt;
  value.remove_prefix(kBytesUnit.size());
  size_t dash = value.find('-');
  size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  auto first = read_number(value.substr(0, dash));
  auto last = read_number(value.substr(dash + 1, slash - dash - 1));
  std::string_view length = value.substr(slash + 1);
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  if (length != "*") {
    range.complete_length = read_number(length);
    if (!range.complete_length || *range.complete_length <= *last) return std::nullopt;
  }
  return range;
}

std::optional<uint64_t> parse_unsatisfied_range(std::string_view value) {
  constexpr std::string_view kPrefix = "bytes */";
  if (!value.starts_with(kPrefix)) return std::nullopt;
  return read_number(value.substr(kPrefix.size()));
}

}  // namespace tovu::desktop::worker
