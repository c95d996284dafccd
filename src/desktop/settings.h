#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_value.h"

namespace tovu::desktop {

// The user's desktop settings; an unset field is written and sent as null.
struct Settings {
  // The back-end only tests for "off".
  std::optional<std::string> gpu;
  std::optional<std::string> targetLang;
  std::optional<std::string> voice;
  std::optional<bool> analytics;
  std::optional<bool> checkUpdates;
  bool operator==(const Settings&) const = default;
};

// The object with every key, in declared order.
JsonValue settings_json(const Settings& settings);

// The file's form: pretty JSON, two spaces, no line end after the last brace.
std::string settings_file_text(const Settings& settings);

// Reads the file's form strictly: one object, string or null for the texts,
// a boolean or null for the flags, other members skipped. None for anything
// else, a known member given twice included.
std::optional<Settings> parse_settings_text(std::string_view text);

// The per-user configuration folder: the roaming folder joined with the
// application identifier; none when there is no roaming folder.
std::optional<std::filesystem::path> config_dir();

std::optional<std::filesystem::path> settings_path();

// The saved settings; every field unset when the file is missing, unreadable
// or damaged. A damaged file stays as it is until the next save replaces it.
Settings load_settings();

inline constexpr std::string_view kNoConfigDirectory = "cannot resolve the app config directory";

// Writes the file under a temporary name and renames it over the old one, so
// a failed write never leaves a damaged file behind. A link to the file (into
// a folder of dotfiles, say) is written through, and the file keeps its mode.
Status<> save_settings(const Settings& settings);

// The settings in force, shared between threads.
class SettingsSlot {
 public:
  Settings get() const {
    std::lock_guard lock(mutex_);
    return settings_;
  }
  void set(Settings settings) {
    std::lock_guard lock(mutex_);
    settings_ = std::move(settings);
  }

 private:
  mutable std::mutex mutex_;
  Settings settings_;
};

}  // namespace tovu::desktop
