/*
 * Runs redact_user_paths over a table of environments and texts. Since the function reads the
 * process environment, each row sets all four variables itself, and an Environment object puts the
 * earlier values back.
 */
#include "telemetry/redact.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace tovu::telemetry {
namespace {

// Sets the four variables redaction reads for one test, restoring them after.
class Environment {
 public:
  // An unset variable is saved as nullopt, so that the destructor unsets it again rather than
  // leaving it empty.
  Environment() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~Environment() {
    for (size_t i = 0; i < std::size(kNames); ++i) set(kNames[i], saved_[i]);
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  static constexpr const char* kNames[] = {"USERPROFILE", "HOME", "USERNAME", "USER"};
  std::vector<std::optional<std::string>> saved_;
};

TEST(Redaction, HomeFolderAndUserNameInTheirSpellings) {
  struct Row {
    std::optional<std::string> profile, home, username, user;
    const char* text;
    const char* redacted;
  };
  // In the first row D:\ann\z lies outside the home folder and changes through the user name. In
  // the last, the match "/cyd/" takes the slash that the second "cyd" would need before it, so
  // "/cyd/cyd/" becomes "/~/cyd/".
  const Row rows[] = {
      {R"(C:\Users\ann)", std::nullopt, "ann", std::nullopt,
       R"(C:\Users\ann\x.txt and C:/Users/ann/y and D:\ann\z)", R"(~\x.txt and ~/y and D:\~\z)"},
      {std::nullopt, "/home/bob", std::nullopt, "bob",
       "at /home/bob/src/a.cpp and /mnt/bob/b and /srv/bobby/c",
       "at ~/src/a.cpp and /mnt/~/b and /srv/bobby/c"},
      // Too short to be told apart from other text.
      {std::nullopt, "/ab", "al", "al", "/ab/x /al/y \\al\\z", "/ab/x /al/y \\al\\z"},
      // Every occurrence, left to right.
      {std::nullopt, "/home/cy", std::nullopt, "cyd", "/home/cy/home/cy /cyd/cyd/", "~~ /~/cyd/"},
  };
  for (const Row& row : rows) {
    // Made anew for each row, before the first change, so its destructor undoes that row's values.
    Environment env;
    Environment::set("USERPROFILE", row.profile);
    Environment::set("HOME", row.home);
    Environment::set("USERNAME", row.username);
    Environment::set("USER", row.user);
    EXPECT_EQ(redact_user_paths(row.text), row.redacted) << row.text;
  }
}

}  // namespace
}  // namespace tovu::telemetry
