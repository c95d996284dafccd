/*
 * Replaces home folders and user names taken from the environment with "~". Home folders go first:
 * with the name replaced before, "/home/bob/src" would become "/home/~/src" and no longer match
 * the home folder.
 */
#include "telemetry/redact.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "common/text.h"

namespace tovu::telemetry {
namespace {

// Every occurrence, left to right, without overlaps.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // `from` must not be empty, or the search would hit the same place forever; the minimum lengths
  // passed to env_text see to that.
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos);
  return out;
}

std::optional<std::string> env_text(const char* name, size_t min_bytes) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text) || text.size() < min_bytes) return std::nullopt;
  return text;
}

}  // namespace

std::string redact_user_paths(std::string_view text) {
  std::string out(text);
  for (const char* name : {"USERPROFILE", "HOME"}) {
    auto home = env_text(name, 4);
    if (!home) continue;
    out = replace_all(out, *home, "~");
    // A home of C:\Users\ann is also looked for as C:/Users/ann.
    std::string forward = *home;
    std::replace(forward.begin(), forward.end(), '\\', '/');
    out = replace_all(out, forward, "~");
  }
  for (const char* name : {"USERNAME", "USER"}) {
    auto user = env_text(name, 3);
    if (!user) continue;
    // The separators on both sides keep "bob" from matching inside "bobby".
    out = replace_all(out, "\\" + *user + "\\", "\\~\\");
    out = replace_all(out, "/" + *user + "/", "/~/");
  }
  return out;
}

}  // namespace tovu::telemetry
