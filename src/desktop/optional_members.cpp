/*
 * Reads a small JSON object directly into optionals owned by the caller, using a table of names
 * and typed slots. Slots are filled as members arrive, so after a false result some may already be
 * set and the caller should discard them.
 */
#include "desktop/optional_members.h"

#include <vector>

#include "common/json_reader.h"
#include "common/text.h"

namespace tovu::desktop {
namespace {

bool read_into(JsonReader& reader, std::optional<std::string>* slot) {
  auto value = reader.read_string();
  if (!value) return false;
  *slot = std::move(*value);
  return true;
}

bool read_into(JsonReader& reader, std::optional<bool>* slot) {
  auto value = reader.read_bool();
  if (!value) return false;
  *slot = *value;
  return true;
}

}  // namespace

bool read_optional_members(std::string_view text, std::span<const OptionalMember> members) {
  // Checking the whole text up front also covers the members that are skipped.
  if (!is_valid_utf8(text)) return false;
  JsonReader reader(text);
  if (!reader.begin_object()) return false;
  std::vector<bool> seen(members.size(), false);
  while (true) {
    auto key = reader.next_key();
    if (!key) return false;
    if (!*key) break;
    size_t k = 0;
    while (k < members.size() && members[k].name != **key) ++k;
    if (k == members.size()) {
      if (!reader.skip_value()) return false;
      continue;
    }
    // Marked before the null test, so {"gpu": null, "gpu": "a"} is refused as well.
    if (seen[k]) return false;
    seen[k] = true;
    auto is_null = reader.read_null();
    if (!is_null) return false;
    if (*is_null) continue;
    // The slot's pointer type picks the read_into overload, and with it the JSON kind accepted.
    if (!std::visit([&reader](auto* slot) { return read_into(reader, slot); }, members[k].slot)) {
      return false;
    }
  }
  return reader.end_object().ok() && reader.finish().ok();
}

}  // namespace tovu::desktop
