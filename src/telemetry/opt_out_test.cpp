/*
 * Checks the opt-out search against real files and JSON-backed registries, then the flag that the
 * decision sets. Each table row becomes a fresh folder tree: place makes the markers, key_with the
 * text of the two registry files, and find_analytics_opt_out judges the result. The flag is
 * process-wide and has no reset, so the table and the damaged-registry test call the search alone,
 * and one test goes through decide_analytics_opt_out.
 */
#include "telemetry/opt_out.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "telemetry/process_flags.h"
#include "testing/temp_dir.h"

namespace tovu::telemetry {
namespace {

namespace fs = std::filesystem;

enum class Marker { kNone, kFile, kFolder, kPipe, kSocket, kLinkToFile };

// One case of the table. The two registry fields hold raw JSON for key_with, where an empty string
// stands for a key that exists without the value.
struct Row {
  const char* what;
  Marker program_marker;
  Marker config_marker;
  const char* user_value;     // the "DisableAnalytics" entry, or null for no such key
  const char* machine_value;  // the same for the machine
  bool opted_out;
};

// Builds a whole registry file from one row's field. The text is pasted in unparsed, so a row can
// close its own value and append another one, as the row with "Other" does to put an unreadable
// neighbour into the same key.
std::string key_with(const char* value) {
  if (value == nullptr) return R"({"Software\\Other": {}})";
  if (*value == '\0') return R"({"Software\\Quillmere": {}})";
  return std::string(R"({"Software\\Quillmere": {"DisableAnalytics": )") + value + "}}";
}

// Creates the folder even for kNone, so that such a row tests a missing marker and not a missing
// folder. The function returns void because the ASSERT macros need it; a failed one leaves this
// function but not the calling test.
void place(const fs::path& folder, Marker marker) {
  fs::create_directories(folder);
  const fs::path path = folder / "no_analytics.txt";
  switch (marker) {
    case Marker::kNone:
      break;
    case Marker::kFile:
      // The content "0" shows that the file's presence counts and not what it says.
      std::ofstream(path) << "0";
      break;
    case Marker::kFolder:
      fs::create_directory(path);
      break;
    case Marker::kPipe:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Marker::kSocket: {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // The strict comparison leaves room for the terminating NUL that strcpy adds; a longer
      // temporary path fails here instead of running past the array.
      ASSERT_LT(path.native().size(), sizeof address.sun_path);
      std::strcpy(address.sun_path, path.c_str());
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      // bind creates the file, and closing the descriptor does not remove it, so a socket is still
      // there when the search runs.
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ::close(fd);
      break;
    }
    case Marker::kLinkToFile:
      std::ofstream(folder / "elsewhere.txt") << "0";
      // The relative target is resolved from the link's own folder and so reaches the file made
      // just above.
      fs::create_symlink("elsewhere.txt", path);
      break;
  }
}

// Covers each source alone, the order in which they are asked, and the forms a registry value can
// take. Where a row sets a user value that does not opt out, the machine's value decides.
TEST(OptOut, DecisionTable) {
  constexpr Marker N = Marker::kNone, F = Marker::kFile, D = Marker::kFolder, P = Marker::kPipe,
                   S = Marker::kSocket, L = Marker::kLinkToFile;
  // The hex rows give the stored bytes directly. 79 00 65 00 73 00 is "yes" in UTF-16LE, accepted
  // with or without NULs after it. 31 00 00 d8 is "1" and a lone surrogate, which turns into "1"
  // plus U+FFFD and no longer equals "1". Binary data of four bytes has the length of a number but
  // not the type, so it decides nothing. The string "enabled" is not among the accepted words,
  // even when both roots hold it.
  const Row rows[] = {
      {"nothing anywhere", N, N, nullptr, nullptr, false},
      {"empty keys", N, N, "", "", false},
      {"marker next to the program", F, N, nullptr, nullptr, true},
      {"a folder by the marker's name", D, N, nullptr, nullptr, false},
      {"marker in the configuration folder", N, F, nullptr, nullptr, true},
      {"folder in the configuration folder", D, D, nullptr, nullptr, false},
      {"pipes by the marker's name", P, P, nullptr, nullptr, false},
      {"sockets by the marker's name", S, S, nullptr, nullptr, false},
      {"link to a file next to the program", L, N, nullptr, nullptr, true},
      {"user dword 1", N, N, R"({"type":"dword","value":1})", nullptr, true},
      {"user dword 0xffffffff", N, N, R"({"type":"dword","value":4294967295})", nullptr, true},
      {"user dword 0, machine dword 0", N, N, R"({"type":"dword","value":0})",
       R"({"type":"dword","value":0})", false},
      {"user dword 0 asks the machine", N, N, R"({"type":"dword","value":0})",
       R"({"type":"string","value":" Yes "})", true},
      {"machine only", N, N, nullptr, R"({"type":"dword","value":2})", true},
      // A value the registry cannot read costs only itself.
      {"user dword 1 beside an unreadable value", N, N,
       R"({"type":"dword","value":1}, "Other": {"type":"qword","value":7})", nullptr, true},
      {"unreadable user value asks the machine", N, N, R"({"type":"qword","value":1})",
       R"({"type":"dword","value":1})", true},
      {"big-endian 00 00 00 01", N, N, R"({"type":"dword_big_endian","hex":"00000001"})", nullptr,
       true},
      {"big-endian zero", N, N, R"({"type":"dword_big_endian","hex":"00000000"})", nullptr, false},
      {"dword of 3 bytes is no number and no text", N, N, R"({"type":"dword","hex":"010000"})",
       nullptr, false},
      {"dword of 8 bytes", N, N, R"({"type":"dword","hex":"0100000000000000"})", nullptr, false},
      {"binary 1", N, N, R"({"type":"binary","hex":"01000000"})", nullptr, false},
      {"binary holding the text 1", N, N, R"({"type":"binary","hex":"31000000"})", nullptr, false},
      {"string enabled on both", N, N, R"({"type":"string","value":"enabled"})",
       R"({"type":"string","value":"enabled"})", false},
      {"string 0 on both", N, N, R"({"type":"string","value":"0"})",
       R"({"type":"string","value":"0"})", false},
      {"string 1", N, N, R"({"type":"string","value":"1"})", nullptr, true},
      {"string TRUE with tab and line feed", N, N, R"({"type":"string","value":"\tTRUE\n"})",
       nullptr, true},
      {"string On", N, N, R"({"type":"string","value":"On"})", nullptr, true},
      {"string yes with extra NULs", N, N, R"({"type":"string","hex":"79006500730000000000"})",
       nullptr, true},
      {"string yes without NUL", N, N, R"({"type":"string","hex":"790065007300"})", nullptr, true},
      {"string with a no-break space around", N, N,
       R"({"type":"string","value":"\u00a0yes\u00a0"})", nullptr, true},
      {"string with an unpaired surrogate", N, N, R"({"type":"string","hex":"310000d8"})", nullptr,
       false},
      {"string yess", N, N, R"({"type":"string","value":"yess"})", nullptr, false},
      {"string empty", N, N, R"({"type":"string","value":""})", nullptr, false},
      {"expandable string on", N, N, R"({"type":"expand_string","value":"on"})", nullptr, true},
      {"expandable string is not expanded", N, N, R"({"type":"expand_string","value":"%ON%"})",
       nullptr, false},
      {"multi-string of one item", N, N, R"({"type":"multi_string","value":["true"]})", nullptr,
       true},
      {"multi-string of two items", N, N, R"({"type":"multi_string","value":["true","yes"]})",
       nullptr, false},
      {"multi-string of an item and an empty one", N, N,
       R"({"type":"multi_string","value":["yes",""]})", nullptr, true},
  };
  for (const Row& row : rows) {
    testing::TempDir dir;
    fs::path program = dir.path() / "program", config = dir.path() / "config";
    place(program, row.program_marker);
    place(config, row.config_marker);
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the registry is built from it.
    std::ofstream(dir.path() / "user.json") << key_with(row.user_value);
    std::ofstream(dir.path() / "machine.json") << key_with(row.machine_value);
    platform::Registry registry(dir.path() / "user.json", dir.path() / "machine.json");
    EXPECT_EQ(find_analytics_opt_out(program, config, registry), row.opted_out) << row.what;
  }
}

// Covers the inputs a first start may meet: no known program folder, a configuration folder that
// does not exist yet, and registry files that are absent or broken.
TEST(OptOut, UnknownProgramFolderAndMissingOrDamagedRegistry) {
  testing::TempDir dir;
  fs::path config = dir.path() / "config";
  platform::Registry none(dir.path() / "no-user.json", dir.path() / "no-machine.json");
  EXPECT_FALSE(find_analytics_opt_out(std::nullopt, config, none));
  place(config, Marker::kFile);
  EXPECT_TRUE(find_analytics_opt_out(std::nullopt, config, none));

  // A damaged user file counts as no answer from that root.
  std::ofstream(dir.path() / "user.json") << "{";
  std::ofstream(dir.path() / "machine.json") << key_with(R"({"type":"dword","value":1})");
  platform::Registry damaged(dir.path() / "user.json", dir.path() / "machine.json");
  // "elsewhere" was never created, which keeps the marker placed earlier out of the search and
  // leaves the machine's dword 1 as the reason for the result.
  EXPECT_TRUE(find_analytics_opt_out(std::nullopt, dir.path() / "elsewhere", damaged));
}

// The order of the steps matters: the expectations before the marker is placed need a clear flag,
// and once it is set nothing here can clear it.
TEST(OptOut, DecisionSetsTheFlagThatTheSettingsCannotOverride) {
  testing::TempDir dir;
  platform::Registry none(dir.path() / "no-user.json", dir.path() / "no-machine.json");
  EXPECT_FALSE(telemetry_enabled_value(false));
  // A search without a result must leave the flag alone, so an unset setting still means enabled.
  EXPECT_FALSE(decide_analytics_opt_out(std::nullopt, dir.path(), none));
  EXPECT_TRUE(telemetry_enabled_value(std::nullopt));
  EXPECT_TRUE(telemetry_enabled_value(true));

  place(dir.path(), Marker::kFile);
  EXPECT_TRUE(decide_analytics_opt_out(std::nullopt, dir.path(), none));
  EXPECT_TRUE(analytics_opted_out());
  EXPECT_FALSE(telemetry_enabled_value(true));
  EXPECT_FALSE(telemetry_enabled_value(std::nullopt));
  // Decided once a run: a marker removed later changes nothing.
  fs::remove(dir.path() / "no_analytics.txt");
  // The search itself now finds nothing and returns false, yet the flag from the earlier call
  // keeps telemetry off.
  EXPECT_FALSE(decide_analytics_opt_out(std::nullopt, dir.path(), none));
  EXPECT_FALSE(telemetry_enabled_value(true));
}

}  // namespace
}  // namespace tovu::telemetry
