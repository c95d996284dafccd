/*
 * Adds, finds and removes this app's MCP server entry in the assistant's JSON configuration.
 * mcp_info() only reads, while mcp_add_claude() and mcp_remove_claude() load the document, change
 * the entry under kServerName and pass the whole document to write_config(), which sorts it and
 * replaces the file. Other entries are carried through the rewrite, though their order and spacing
 * can change. Adding refuses a document of an unexpected shape; removing treats it as having
 * nothing to remove.
 */
#include "desktop/assistant_config.h"

#include <algorithm>
#include <system_error>

#include "common/atomic_file.h"
#include "common/json_writer.h"
#include "common/settings_defaults.h"
#include "common/text.h"
#include "common/text_file.h"
#include "platform/app_files.h"
#include "platform/folders.h"
#include "platform/names.h"

namespace tovu::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kServerName = "quillmere-tovu";
constexpr std::string_view kNotAnObject =
    "claude_desktop_config.json is not a JSON object; not touching it";
constexpr std::string_view kServersNotAnObject =
    "the mcpServers entry in claude_desktop_config.json is not an object";

// Addresses in messages are written without "https://".
std::string_view without_scheme(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.starts_with(kScheme) ? url.substr(kScheme.size()) : url;
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

JsonValue server_entry(const std::string& exe) { return JsonValue::Object{{"command", exe}}; }

// Every object's members in ascending byte order of their names, at any depth.
void sort_members(JsonValue& value) {
  if (auto* array = std::get_if<JsonValue::Array>(&value.data())) {
    for (JsonValue& item : *array) sort_members(item);
  } else if (auto* object = std::get_if<JsonValue::Object>(&value.data())) {
    for (auto& member : *object) sort_members(member.second);
    // Stable, so members that share a name keep their relative order.
    std::stable_sort(object->begin(), object->end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
}

std::string write_form(JsonValue document) {
  sort_members(document);
  return json_pretty(document);
}

// Null covers three cases: the document is not an object, it has no mcpServers member, or that
// member is not an object. The pointer leads into `document` and lives no longer than it.
JsonValue::Object* servers_of(JsonValue& document) {
  auto* object = std::get_if<JsonValue::Object>(&document.data());
  if (!object) return nullptr;
  for (auto& [name, value] : *object) {
    if (name == "mcpServers") return std::get_if<JsonValue::Object>(&value.data());
  }
  return nullptr;
}

bool names_server(const JsonValue::Object& servers) {
  return std::any_of(servers.begin(), servers.end(),
                     [](const auto& member) { return member.first == kServerName; });
}

// The new content goes to a temporary file renamed over the old one, so a
// failed write never damages the assistant's file. Its permissions stay as
// they were from the first byte (other servers' entries may hold keys), and a
// link the user made stays a link.
Status<> write_config(const fs::path& path, JsonValue document) {
  return replace_file_contents(path, write_form(std::move(document)));
}

}  // namespace

std::optional<fs::path> mcp_server_exe(const std::optional<fs::path>& program_dir) {
  if (!program_dir) return std::nullopt;
  fs::path exe = *program_dir / platform::kMcpProgram;
  // The error_code form turns a failed lookup into "not found" instead of an exception.
  std::error_code ec;
  if (!fs::is_regular_file(exe, ec)) return std::nullopt;
  return exe;
}

std::optional<fs::path> claude_config_path() {
  auto roaming = platform::roaming_appdata();
  if (!roaming) return std::nullopt;
  return platform::assistant_config_path(*roaming);
}

// None merges every failure: no folder, an unreadable file, text that is not UTF-8, or invalid
// JSON. mcp_add_claude() must tell an absent file from a damaged one, so it reads the file itself.
std::optional<JsonValue> read_claude_config() {
  auto path = claude_config_path();
  if (!path) return std::nullopt;
  auto text = read_text_file(*path);
  if (!text) return std::nullopt;
  auto document = parse_json(*text);
  if (!document) return std::nullopt;
  return std::move(*document);
}

std::string mcp_config_snippet(const std::string& exe) {
  return json_pretty(JsonValue::Object{
      {"mcpServers", JsonValue::Object{{std::string(kServerName), server_entry(exe)}}}});
}

JsonValue mcp_info(const std::optional<fs::path>& program_dir) {
  auto exe = mcp_server_exe(program_dir);
  auto config = claude_config_path();
  std::error_code ec;
  // Judged by the configuration's folder, since the file itself may not exist before a first
  // server is added.
  bool installed = config && fs::is_directory(config->parent_path(), ec);
  auto document = read_claude_config();
  const JsonValue::Object* servers = document ? servers_of(*document) : nullptr;
  bool configured = servers && names_server(*servers);
  // `exe` and `snippet` are null together when the program is absent; the other two members do not
  // depend on it.
  return JsonValue::Object{
      {"exe", exe ? JsonValue(path_text(*exe)) : JsonValue(nullptr)},
      {"claudeInstalled", installed},
      {"claudeConfigured", configured},
      {"snippet", exe ? JsonValue(mcp_config_snippet(path_text(*exe))) : JsonValue(nullptr)}};
}

Status<> mcp_add_claude(const std::optional<fs::path>& program_dir) {
  auto exe = mcp_server_exe(program_dir);
  if (!exe) {
    return error_from_format("{} was not found next to the app. Reinstalling fixes this.",
                             platform::kMcpProgram);
  }
  auto path = claude_config_path();
  if (!path) return error_from_message("cannot resolve %APPDATA%");
  std::error_code ec;
  if (!fs::is_directory(path->parent_path(), ec)) {
    return error_from_format(
        "Claude Desktop does not seem to be installed (no Claude folder in AppData). Install it "
        "from {}, or use the config snippet with another MCP client.",
        without_scheme(settings::kAssistantDownloadPage));
  }
  // An absent file starts as an empty object. One that exists but cannot be read or parsed ends
  // the call instead, because writing would replace the user's other entries.
  JsonValue document = JsonValue::Object{};
  if (platform::path_exists(*path)) {
    auto text = read_text_file(*path);
    if (!text) return error_from_message(kNotAnObject);
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->as_object()) return error_from_message(kNotAnObject);
    document = std::move(*parsed);
  }
  // The as_object() check above, or the initial empty object, guarantees this alternative.
  auto& members = std::get<JsonValue::Object>(document.data());
  auto servers = std::find_if(members.begin(), members.end(),
                              [](const auto& member) { return member.first == "mcpServers"; });
  if (servers == members.end()) {
    members.emplace_back("mcpServers", JsonValue::Object{});
    // The insertion can invalidate iterators, so the new member is taken again as the last one.
    servers = std::prev(members.end());
  }
  auto* entries = std::get_if<JsonValue::Object>(&servers->second.data());
  if (!entries) return error_from_message(kServersNotAnObject);
  // Removing before adding leaves one entry with the current path, however often this runs; any
  // other fields set in the old entry are dropped.
  std::erase_if(*entries, [](const auto& member) { return member.first == kServerName; });
  entries->emplace_back(std::string(kServerName), server_entry(path_text(*exe)));
  return write_config(*path, std::move(document));
}

Status<> mcp_remove_claude() {
  auto path = claude_config_path();
  if (!path) return error_from_message("cannot resolve %APPDATA%");
  auto document = read_claude_config();
  // Nothing readable means nothing to remove: the call succeeds and the file stays untouched.
  if (!document) return {};
  JsonValue::Object* servers = servers_of(*document);
  // Returning before write_config() keeps a file without our entry byte for byte, since a rewrite
  // could reorder it.
  if (!servers || !names_server(*servers)) return {};
  std::erase_if(*servers, [](const auto& member) { return member.first == kServerName; });
  return write_config(*path, std::move(*document));
}

}  // namespace tovu::desktop
