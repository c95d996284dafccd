/*
 * Writes JSON registry files into a temporary folder and checks the exact bytes read back, and
 * which damage closes a whole key and which spoils one value. The fixture owns the folder and
 * points both roots into it, but writes only the user's file, so the machine root serves as the
 * missing-file case. The last test goes through for_this_user instead and has to change APPDATA
 * for it.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "testing/temp_dir.h"

namespace tovu::platform {
namespace {

using namespace std::string_literals;

class RegistryTest : public ::testing::Test {
 protected:
  // The stream is a temporary, so the file is flushed and closed before the Registry is returned.
  // Each call overwrites the file of the one before.
  Registry with_user_file(const std::string& json) {
    std::ofstream(dir_.path() / "user.json") << json;
    return Registry(dir_.path() / "user.json", dir_.path() / "machine.json");
  }
  testing::TempDir dir_;
};

TEST_F(RegistryTest, ValuesComeBackAsTypedDataBytes) {
  // The raw string leaves the double backslash to the JSON parser, which reads it as one; the key
  // passed to open_key is escaped for C++ instead and differs in case on purpose.
  Registry registry = with_user_file(R"({"Software\\Maker": {
    "le": {"type": "dword", "value": 1},
    "be": {"type": "dword_big_endian", "value": 258},
    "sz": {"type": "string", "value": "é😀"},
    "expand": {"type": "expand_string", "value": "%X%"},
    "multi": {"type": "multi_string", "value": ["a", "b"]},
    "raw": {"type": "binary", "hex": "00ff7A"},
    "short": {"type": "dword", "hex": "010000"}}})");
  auto key = registry.open_key(RegistryRoot::kCurrentUser, "software\\MAKER");
  ASSERT_TRUE(key) << key.error().chain_text();
  struct Row {
    const char* name;
    RegistryType type;
    std::string data;
  };
  // The s suffix keeps the NUL bytes inside each literal, where a plain C string would end at the
  // first. In "sz", é is the unit 00E9 and the emoji the pair D83D DE00, each stored low byte
  // first, then the NUL unit. "short" stays at three bytes because hex data is not padded.
  const Row rows[] = {
      {"le", RegistryType::kDword, "\x01\0\0\0"s},
      {"be", RegistryType::kDwordBigEndian, "\0\0\x01\x02"s},
      {"sz", RegistryType::kString, "\xe9\0\x3d\xd8\x00\xde\0\0"s},
      {"expand", RegistryType::kExpandString, "%\0X\0%\0\0\0"s},
      {"multi", RegistryType::kMultiString, "a\0\0\0b\0\0\0\0\0"s},
      {"raw", RegistryType::kBinary, "\x00\xff\x7a"s},
      {"short", RegistryType::kDword, "\x01\0\0"s},
  };
  for (const Row& row : rows) {
    auto value = key->query_value(row.name);
    ASSERT_TRUE(value) << row.name;
    EXPECT_EQ(value->type, row.type) << row.name;
    EXPECT_EQ(value->data, row.data) << row.name;
  }
  EXPECT_TRUE(key->query_value("LE"));
  EXPECT_EQ(key->query_value("missing").error().chain_text(),
            "No such file or directory (os error 2)");
}

TEST_F(RegistryTest, MissingFileOrKeyCannotBeOpened) {
  Registry registry = with_user_file(R"({"Software\\Other": {}})");
  EXPECT_FALSE(registry.open_key(RegistryRoot::kCurrentUser, "Software\\Maker"));
  EXPECT_FALSE(registry.open_key(RegistryRoot::kLocalMachine, "Software\\Other"));
  // A key without values still opens.
  EXPECT_TRUE(registry.open_key(RegistryRoot::kCurrentUser, "Software\\Other"));
}

TEST_F(RegistryTest, DamagedFilesAreRefused) {
  // In turn: JSON cut short, a root that is no object, and a key that is no object.
  for (const char* json : {R"({"K": [)", R"([])", R"({"K": 1})"}) {
    auto key = with_user_file(json).open_key(RegistryRoot::kCurrentUser, "K");
    ASSERT_FALSE(key) << json;
    EXPECT_NE(key.error().chain_text().find("damaged registry file"), std::string::npos);
  }
}

// A value that cannot be read fails on its own; the key and its other values
// stay readable.
TEST_F(RegistryTest, ADamagedValueCostsOnlyItself) {
  // In turn: one more than 32 bits hold, an unknown type, binary data given as "value", both forms
  // at once, and an odd number of digits.
  for (const char* entry : {
           R"({"type": "dword", "value": 4294967296})",
           R"({"type": "qword", "value": 1})",
           R"({"type": "binary", "value": "01"})",
           R"({"type": "dword", "value": 1, "hex": "01000000"})",
           R"({"type": "binary", "hex": "0"})",
       }) {
    Registry registry = with_user_file(std::string(R"({"K": {"v": )") + entry +
                                       R"(, "ok": {"type": "dword", "value": 1}}})");
    auto key = registry.open_key(RegistryRoot::kCurrentUser, "K");
    ASSERT_TRUE(key) << entry;
    auto bad = key->query_value("v");
    ASSERT_FALSE(bad) << entry;
    EXPECT_NE(bad.error().chain_text().find("damaged registry file"), std::string::npos);
    auto ok = key->query_value("ok");
    ASSERT_TRUE(ok) << entry;
    EXPECT_EQ(ok->data, "\x01\0\0\0"s);
  }
}

TEST_F(RegistryTest, CurrentUserFileLiesUnderTheRoamingFolder) {
  const char* saved = std::getenv("APPDATA");
  // Copies the text, since the setenv below may invalidate the pointer getenv returned.
  std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("APPDATA", dir_.path().c_str(), 1);
  std::filesystem::create_directory(dir_.path() / "tovu");
  std::ofstream(dir_.path() / "tovu" / "user-registry.json") << R"({"K": {}})";
  // A failed EXPECT carries on, so APPDATA is still restored below; an ASSERT would return first.
  EXPECT_TRUE(Registry::for_this_user().open_key(RegistryRoot::kCurrentUser, "K"));
  if (previous) {
    ::setenv("APPDATA", previous->c_str(), 1);
  } else {
    ::unsetenv("APPDATA");
  }
}

}  // namespace
}  // namespace tovu::platform
