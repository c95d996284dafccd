/*
 * Converts the settings to and from their JSON file and locates that file in the per-user
 * configuration folder. Loading runs from settings_path through the strict parser and falls back
 * to unset fields at any failure, while saving reports its failures to the caller. The keys in
 * settings_json and parse_settings_text must match, because the parser skips unknown names and a
 * mismatched field would silently load as unset.
 */
#include "desktop/settings.h"

#include <system_error>

#include "common/atomic_file.h"
#include "common/json_writer.h"
#include "common/text_file.h"
#include "desktop/optional_members.h"
#include "platform/app_files.h"
#include "platform/folders.h"

namespace tovu::desktop {

namespace fs = std::filesystem;

JsonValue settings_json(const Settings& s) {
  return JsonValue::Object{{"gpu", optional_json(s.gpu)},
                           {"targetLang", optional_json(s.targetLang)},
                           {"voice", optional_json(s.voice)},
                           {"analytics", optional_json(s.analytics)},
                           {"checkUpdates", optional_json(s.checkUpdates)}};
}

std::string settings_file_text(const Settings& settings) {
  return json_pretty(settings_json(settings));
}

std::optional<Settings> parse_settings_text(std::string_view text) {
  Settings s;
  // The slots point into s, so it must outlive the call below; on failure the partly filled s is
  // dropped.
  const OptionalMember members[] = {{"gpu", &s.gpu},
                                    {"targetLang", &s.targetLang},
                                    {"voice", &s.voice},
                                    {"analytics", &s.analytics},
                                    {"checkUpdates", &s.checkUpdates}};
  if (!read_optional_members(text, members)) return std::nullopt;
  return s;
}

std::optional<fs::path> config_dir() {
  auto roaming = platform::roaming_appdata();
  if (!roaming) return std::nullopt;
  return *roaming / platform::kAppIdentifier;
}

std::optional<fs::path> settings_path() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / "settings.json";
}

Settings load_settings() {
  auto path = settings_path();
  if (!path) return {};
  auto text = read_text_file(*path);
  if (!text) return {};
  // One bad member discards the whole file: {"gpu": "off", "analytics": "no"} loads with gpu unset
  // too.
  return parse_settings_text(*text).value_or(Settings{});
}

Status<> save_settings(const Settings& settings) {
  auto path = settings_path();
  if (!path) return error_from_message(kNoConfigDirectory);
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return wrap_io_error(ec.value());
  return replace_file_contents(*path, settings_file_text(settings));
}

}  // namespace tovu::desktop
