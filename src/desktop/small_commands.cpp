/*
 * Holds short operations that keep no state of their own and work on the application state, paths
 * or URL opener passed in. Those that report failure return a Status with a readable text, while
 * the voice listing falls back to built-in names and the debug log gives up silently. The settings
 * change is the one where order matters most: telemetry is switched, the file is saved, and then
 * the new settings come into force.
 */
#include "desktop/small_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/path_text.h"
#include "common/text.h"
#include "desktop/worker/resolve_resources.h"
#include "desktop/worker/tts_files.h"
#include "pipeline/synth.h"
#include "platform/fd_write.h"
#include "platform/folders.h"
#include "telemetry/message.h"
#include "telemetry/process_flags.h"

namespace tovu::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultVoice = "alba";

// The name between "voice_" and ".safetensors" of a voice file.
std::optional<std::string> voice_name_from_file(const fs::directory_entry& entry) {
  const std::string name = utf8_lossy(entry.path().filename().native());
  constexpr std::string_view kPrefix = "voice_";
  constexpr std::string_view kSuffix = ".safetensors";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  // Cutting the prefix first means the suffix must fit in what remains: "voice_alba.safetensors"
  // gives "alba".
  std::string_view rest = std::string_view(name).substr(kPrefix.size());
  if (!rest.ends_with(kSuffix)) return std::nullopt;
  return std::string(rest.substr(0, rest.size() - kSuffix.size()));
}

// A folder that cannot be opened gives an empty list, and an error part-way ends the walk with the
// names found so far; the error_code overloads report these instead of throwing.
std::vector<std::string> voice_names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto name = voice_name_from_file(*it)) names.push_back(std::move(*name));
  }
  // Directory order is unspecified, so sort for a stable list.
  std::sort(names.begin(), names.end());
  return names;
}

// The default voice comes first, and the language's native voice follows only when it differs, so
// no name appears twice.
std::vector<std::string> built_in_voices(std::string_view to) {
  std::vector<std::string> names{std::string(kDefaultVoice)};
  if (auto folder = worker::tts_folder_name(to)) {
    std::string native = worker::native_voice(*folder);
    if (native != kDefaultVoice) names.push_back(std::move(native));
  }
  return names;
}

}  // namespace

JsonValue languages() {
  static constexpr std::pair<std::string_view, std::string_view> kTargetLanguages[] = {
      {"es", "Spanish"},
      {"fr", "French"},
      {"de", "German"},
      {"it", "Italian"},
      {"pt", "Portuguese"}};
  JsonValue::Array pairs;
  for (const auto& [code, name] : kTargetLanguages) {
    pairs.emplace_back(JsonValue::Array{code, name});
  }
  return pairs;
}

std::vector<std::string> voices(const worker::AppPaths& app, std::string_view to) {
  auto check = worker::resolve_resources(app, to);
  // A failed check and a language without resolved paths are treated alike: the caller gets names,
  // never an error.
  if (!check || !check->paths) return built_in_voices(to);
  const fs::path& root = check->paths->tts_root;
  auto folder = pipeline::tts_language_dir(to, root);
  if (!folder) return built_in_voices(to);
  return voice_names_in(root / *folder);
}

void dbg_log(std::string_view msg) {
  // Being set is enough, whatever the value.
  if (std::getenv("TOVU_AUTOTEST") == nullptr) return;
  auto temp = platform::private_temp_dir();
  if (!temp) return;
  const fs::path log = *temp / "tovu-dbg.log";
  // O_APPEND puts each write at the end of the file, 0600 keeps a new log private to the user, and
  // O_CLOEXEC keeps the descriptor out of programs started later.
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)platform::write_all(fd, std::string(msg) + "\n");
  ::close(fd);
}

Status<> export_file(AppState& state, const std::string& src, const std::string& dest, bool video) {
  // Recorded before the copy, so an export that then fails has been reported too.
  if (video) telemetry::telemetry_track(state.telemetry, "export_video");
  const fs::path to = path_from_text(dest);
  std::error_code ec;
  fs::copy_file(path_from_text(src), to, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    return error_from_format("could not write {}: {}", utf8_lossy(to.native()),
                             os_error_text(ec.value()));
  }
  return {};
}

Status<> open_update_url(UrlOpener& urls, const std::string& url) {
  if (!url.starts_with("https://")) return error_from_message("refusing to open a non-https url");
  auto opened = urls.open_url(url);
  if (!opened) {
    return error_from_format("could not open the browser: {}", opened.error().chain_text());
  }
  return {};
}

Status<> set_settings(AppState& state, Settings settings) {
  const bool enabled = telemetry::telemetry_enabled_value(settings.analytics);
  telemetry::set_crash_reports_enabled(enabled);
  state.telemetry.sender.send(telemetry::SetEnabled{enabled});
  // Returns early on failure, so the settings below are replaced only after they were saved.
  TOVU_TRY(save_settings(settings));
  state.settings.set(std::move(settings));
  return {};
}

}  // namespace tovu::desktop
