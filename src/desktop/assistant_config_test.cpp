/*
 * Checks what adding and removing the server entry does to the configuration file on disk. The
 * fixture lays out an assistant folder and a server file; a test writes the starting bytes, runs
 * mcp_add_claude or mcp_remove_claude, and compares the resulting bytes, links or permissions.
 * Paths are computed from the one TestUserFolders member on demand, so a test may delete or
 * replace parts of the layout midway. mcp_info is read alongside to show that the reported state
 * follows the file.
 */
#include "desktop/assistant_config.h"

#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "desktop/test_support.h"
#include "testing/read_file.h"
#include "testing/write_file.h"

namespace tovu::desktop {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// A user with Claude Desktop installed and the console server beside the
// program, in a folder whose name is not ASCII.
class AssistantConfigTest : public ::testing::Test {
 protected:
  // The configuration file is left out, so a test that wants one writes it first. The server only
  // has to exist as a regular file, since nothing here runs it.
  AssistantConfigTest() {
    fs::create_directories(claude_dir());
    fs::create_directories(program_dir());
    write_file(exe(), "#!/bin/sh\n");
  }
  fs::path claude_dir() const { return folders.roaming() / "Claude"; }
  fs::path config() const { return claude_dir() / "claude_desktop_config.json"; }
  fs::path program_dir() const { return folders.root() / "Prögram"; }
  fs::path exe() const { return program_dir() / "tovu-mcp"; }
  std::string info() const { return json_compact(mcp_info(program_dir())); }
  // Empty text means success, which lets a test compare one string for both outcomes.
  std::string add_error() const {
    auto added = mcp_add_claude(program_dir());
    return added ? "" : added.error().chain_text();
  }

  TestUserFolders folders;
};

// The round trip gives identical bytes because the starting text already has sorted keys,
// two-space indentation and no final newline, which is how the file is written back.
TEST_F(AssistantConfigTest, AddThenRemoveLeavesOtherServersAsTheyWere) {
  // Already in the write form, so every byte must come back.
  const std::string original = R"({
  "globalShortcut": "Ctrl+Space",
  "mcpServers": {
    "files": {
      "args": [
        "--root",
        "/home/u/Documents"
      ],
      "command": "npx",
      "env": {
        "DEBUG": "1",
        "RATE": 1.5
      }
    },
    "weather": {
      "command": "/opt/weather/bin/server",
      "disabled": false,
      "port": 8080
    }
  }
})";
  write_file(config(), original);
  ASSERT_EQ(add_error(), "");
  auto added = read_claude_config();
  ASSERT_TRUE(added);
  const JsonValue* servers = added->find("mcpServers");
  ASSERT_TRUE(servers);
  // The path is pasted into the expected JSON unescaped, so this relies on a path without quotes
  // or backslashes.
  EXPECT_EQ(json_compact(*servers->find("quillmere-tovu")),
            "{\"command\":\"" + exe().string() + "\"}");
  // The neighbours are compared as parsed values, so numbers such as 1.5 and 8080 must keep their
  // kind as well as their amount.
  auto before = parse_json(original);
  for (const char* other : {"files", "weather"}) {
    EXPECT_EQ(*servers->find(other), *before->find("mcpServers")->find(other)) << other;
  }
  EXPECT_TRUE(info().find("\"claudeConfigured\":true") != std::string::npos);

  ASSERT_TRUE(mcp_remove_claude());
  EXPECT_EQ(read_file(config()), original);
  EXPECT_TRUE(info().find("\"claudeConfigured\":false") != std::string::npos);
}

// Top-level keys arrive as z, mcpServers, a and leave as a, mcpServers, z. The old entry's "args"
// is gone afterwards, so the entry is replaced, not merged, while the null member of "b" survives.
TEST_F(AssistantConfigTest, RewritesSortedAndReplacesTheEntryWhole) {
  write_file(
      config(),
      R"({"z": 1, "mcpServers": {"quillmere-tovu": {"command": "old", "args": []}, "b": {"y": 2, "x": null}}, "a": "ä"})");
  ASSERT_EQ(add_error(), "");
  // Adding twice must give the same file as adding once.
  ASSERT_EQ(add_error(), "");
  EXPECT_EQ(read_file(config()),
            "{\n  \"a\": \"ä\",\n  \"mcpServers\": {\n    \"b\": {\n"
            "      \"x\": null,\n      \"y\": 2\n    },\n"
            "    \"quillmere-tovu\": {\n      \"command\": \"" +
                exe().string() + "\"\n    }\n  },\n  \"z\": 1\n}");
}

TEST_F(AssistantConfigTest, CreatesTheFileAndEmptiesTheServersOnRemoval) {
  ASSERT_EQ(add_error(), "");
  EXPECT_EQ(json_compact(*read_claude_config()),
            "{\"mcpServers\":{\"quillmere-tovu\":{\"command\":\"" + exe().string() + "\"}}}");
  // The snippet is itself JSON text carried as a string, so it is wrapped in a JsonValue to get
  // its quotes and newlines escaped.
  EXPECT_EQ(info(), "{\"exe\":\"" + exe().string() +
                        "\",\"claudeInstalled\":true,\"claudeConfigured\":true,\"snippet\":" +
                        json_compact(JsonValue(mcp_config_snippet(exe().string()))) + "}");
  ASSERT_TRUE(mcp_remove_claude());
  // Removal leaves the empty mcpServers object behind and does not delete the file it created.
  EXPECT_EQ(read_file(config()), "{\n  \"mcpServers\": {}\n}");
}

TEST_F(AssistantConfigTest, AFileThatIsNotAnObjectIsNeverTouched) {
  const std::string not_object = "claude_desktop_config.json is not a JSON object; not touching it";
  const std::string servers_not_object =
      "the mcpServers entry in claude_desktop_config.json is not an object";
  // The first five inputs fail as a document: an array, a trailing comma, a byte order mark, a
  // byte that is not UTF-8, and no content. The last two parse, but mcpServers is null or an
  // array; null is not treated like a missing member, which add would create.
  const struct {
    const char* bytes;
    std::string error;
  } cases[] = {
      {"[1, 2]", not_object},
      {R"({"mcpServers": {"a": 1},})", not_object},
      {"\xEF\xBB\xBF{}", not_object},
      {"{\"x\": \"\xFF\"}", not_object},
      {"", not_object},
      {R"({"mcpServers": null})", servers_not_object},
      {R"({"mcpServers": [{"quillmere-tovu": {}}]})", servers_not_object},
  };
  for (const auto& c : cases) {
    write_file(config(), c.bytes);
    EXPECT_EQ(add_error(), c.error) << c.bytes;
    // Removal reports success on the same bytes that make adding fail, and still leaves them
    // alone.
    EXPECT_TRUE(mcp_remove_claude());
    EXPECT_EQ(read_file(config()), c.bytes);
    EXPECT_TRUE(info().find("\"claudeConfigured\":false") != std::string::npos) << c.bytes;
  }
}

// The key's presence decides, not the kind of its value: here it holds a string and still counts
// as configured.
TEST_F(AssistantConfigTest, AnEntryOfAnyValueCountsAndIsRemoved) {
  write_file(config(), R"({"mcpServers": {"quillmere-tovu": "odd"}, "keep": [true]})");
  EXPECT_TRUE(info().find("\"claudeConfigured\":true") != std::string::npos);
  ASSERT_TRUE(mcp_remove_claude());
  EXPECT_EQ(read_file(config()), "{\n  \"keep\": [\n    true\n  ],\n  \"mcpServers\": {}\n}");
}

TEST_F(AssistantConfigTest, TheConfigurationIsReplacedNotRewrittenInPlace) {
  write_file(config(), "{}");
  // A second hard link shares the old file's content. Writing in place would show through it,
  // whereas a rename leaves it with "{}".
  fs::create_hard_link(config(), folders.root() / "old-link");
  ASSERT_EQ(add_error(), "");
  EXPECT_EQ(read_file(folders.root() / "old-link"), "{}");
  EXPECT_FALSE(fs::exists(claude_dir() / "claude_desktop_config.part.json"));
}

TEST_F(AssistantConfigTest, TheRewriteKeepsPermissionsAndLinks) {
  const fs::path real = folders.root() / "dotfiles" / "claude.json";
  write_file(real, "{}");
  // A mode narrower than the usual default, so a rewrite that forgot to carry permissions over
  // would show.
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(real, config());
  ASSERT_EQ(add_error(), "");
  // Renaming over the link itself would turn it into a plain file and leave the real one stale, so
  // the write has to go to the link's target.
  EXPECT_TRUE(fs::is_symlink(config()));
  EXPECT_EQ(fs::status(real).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(read_file(real).find("quillmere-tovu") != std::string::npos);
  ASSERT_TRUE(mcp_remove_claude());
  EXPECT_EQ(read_file(real), "{\n  \"mcpServers\": {}\n}");
  EXPECT_EQ(fs::status(real).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AssistantConfigTest, ADanglingLinkGetsItsFileCreated) {
  fs::create_directories(folders.root() / "dotfiles");
  // The relative target counts from the link's own folder: one step up from Claude to the roaming
  // folder, a second to the root. Resolving it against the working directory would miss.
  fs::create_symlink("../../dotfiles/claude.json", config());
  ASSERT_EQ(add_error(), "");
  EXPECT_TRUE(fs::is_symlink(config()));
  EXPECT_TRUE(read_file(folders.root() / "dotfiles" / "claude.json").find("quillmere-tovu") !=
              std::string::npos);
}

// Whoever held the part file open or linked before the write would read the
// other servers' keys: the document only ever goes into a file made for it.
TEST_F(AssistantConfigTest, TheDocumentNeverGoesIntoAPartFileMadeBeforehand) {
  write_file(config(), R"({"mcpServers": {"mail": {"env": {"KEY": "secret"}}}})");
  fs::permissions(config(), fs::perms::owner_read | fs::perms::owner_write);
  const fs::path part = claude_dir() / "claude_desktop_config.part.json";
  write_file(part, "planted");
  fs::permissions(part, fs::perms::all);
  // The extra link keeps the planted file reachable after its first name is gone, so any write
  // into it could be read here.
  fs::create_hard_link(part, folders.root() / "held");
  ASSERT_EQ(add_error(), "");
  EXPECT_EQ(read_file(folders.root() / "held"), "planted");
  EXPECT_TRUE(read_file(config()).find("secret") != std::string::npos);
  // The planted file was open to everyone; the result has the configuration's own mode instead.
  EXPECT_EQ(fs::status(config()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AssistantConfigTest, SnippetHoldsThePathAsUtf8) {
  // Backslashes are doubled by JSON, while the ö stays as its UTF-8 bytes and is not turned into
  // an escape.
  EXPECT_EQ(mcp_config_snippet("C:\\Prögram\\tovu-mcp.exe"),
            "{\n  \"mcpServers\": {\n    \"quillmere-tovu\": {\n"
            "      \"command\": \"C:\\\\Prögram\\\\tovu-mcp.exe\"\n    }\n  }\n}");
}

TEST_F(AssistantConfigTest, MissingPiecesGiveTheirMessages) {
  fs::remove(exe());
  // A folder with the server's name does not count as the server.
  fs::create_directories(exe());
  EXPECT_EQ(add_error(), "tovu-mcp was not found next to the app. Reinstalling fixes this.");
  EXPECT_EQ(info(),
            "{\"exe\":null,\"claudeInstalled\":true,\"claudeConfigured\":false,"
            "\"snippet\":null}");
  fs::remove(exe());
  write_file(exe(), "");

  // No Claude folder: none at all, or a file of that name.
  fs::remove_all(claude_dir());
  // The first pass has nothing at that path, the second a regular file, which must not pass for an
  // installation.
  for (int with_file = 0; with_file < 2; ++with_file) {
    if (with_file) write_file(claude_dir(), "");
    EXPECT_EQ(add_error(),
              "Claude Desktop does not seem to be installed (no Claude folder in AppData). Install "
              "it from claude.ai/download, or use the config snippet with another MCP client.");
    EXPECT_TRUE(info().find("\"claudeInstalled\":false") != std::string::npos);
  }

  // The server is in place again, so the missing roaming folder is what fails now. Unlike an
  // unusable document, it makes removal fail too.
  NoRoamingFolder none;
  EXPECT_EQ(add_error(), "cannot resolve %APPDATA%");
  auto removed = mcp_remove_claude();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().chain_text(), "cannot resolve %APPDATA%");
  EXPECT_FALSE(mcp_server_exe(std::nullopt));
}

}  // namespace
}  // namespace tovu::desktop
