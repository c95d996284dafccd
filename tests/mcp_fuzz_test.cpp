// Hostile input for the console server: thousands of random, mutated and
// oversized lines through the built program. Every line must be answered or
// skipped as the protocol says, in order, and the program must end cleanly.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "server_process.h"

namespace tovu {
namespace {

// Generates JSON-RPC lines from a seeded random source, pipes them all to the server in one run
// and checks the replies by position. Fuzz builds each line together with the Expected outcome;
// when a line is mutated or hand-made, judge() derives the outcome from parse_json instead. Only
// lines that need a reply enter the expected list, so the n-th reply must match its n-th entry.
// Object members are put in key order on the expected side, so that ids holding objects can be
// compared with what the server echoes.
const std::string kProgram = TOVU_MCP_PROGRAM;

// Works on its own copy and recurses through both containers: array elements keep their order,
// which carries meaning, while object members are ordered by key at every level.
JsonValue sorted(JsonValue v) {
  if (auto* a = std::get_if<JsonValue::Array>(&v.data())) {
    for (auto& e : *a) e = sorted(std::move(e));
  } else if (auto* o = std::get_if<JsonValue::Object>(&v.data())) {
    std::sort(o->begin(), o->end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (auto& m : *o) m.second = sorted(std::move(m.second));
  }
  return v;
}

// What the server must do with one line.
struct Expected {
  // False for blank lines, for valid JSON that is not an object and for requests whose id is
  // absent or null. When parse_error is set, id is not compared, as the reply must then carry a
  // null id.
  bool reply = false;
  bool parse_error = false;
  JsonValue id;
};

class Fuzz {
 public:
  explicit Fuzz(uint64_t seed) : rng_(seed) {}

  // Uniform over 0 to n - 1. n must be at least 1, because n - 1 would wrap around for 0.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string text() {
    static const char* const pieces[] = {"a",  "ping",       " ",      "\\",         "\"",
                                         "\t", "\u00e9",     "\u2028", "\U0001f600", "\x01",
                                         "/",  "tools/call", "\x7f",   "0"};
    std::string s;
    for (size_t n = below(12); n > 0; --n) s += pieces[below(std::size(pieces))];
    return s;
  }

  JsonValue value(int depth) {
    // With depth 0 the draw stops at 6, so no array or object can be chosen. Each nested call
    // passes depth - 1, which bounds the recursion.
    switch (below(depth > 0 ? 9 : 7)) {
      case 0:
        return nullptr;
      case 1:
        return below(2) == 0;
      case 2:
        return static_cast<uint64_t>(rng_());
      case 3:
        // The shift leaves at most 2^62 - 1, so the result lies between -2^62 and -1: always
        // negative and never overflowing.
        return -static_cast<int64_t>(rng_() >> 2) - 1;
      case 4:
        // The exponent runs from -1000 to 999 and the fraction's magnitude is at most 1, so the
        // number covers very small and very large sizes but stays finite.
        return std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng_),
                          static_cast<int>(below(2000)) - 1000);
      case 5:
      case 6:
        return text();
      case 7: {
        JsonValue::Array a;
        for (size_t n = below(4); n > 0; --n) a.push_back(value(depth - 1));
        return a;
      }
      default: {
        JsonValue::Object o;
        for (size_t n = below(4); n > 0; --n) {
          // Unique keys, so the reply's id can be compared as a value.
          std::string key = text();
          if (std::none_of(o.begin(), o.end(), [&](const auto& m) { return m.first == key; }))
            o.emplace_back(std::move(key), value(depth - 1));
        }
        return sorted(o);
      }
    }
  }

  // A request, a notification or some other JSON text.
  std::pair<std::string, Expected> message() {
    static const char* const methods[] = {
        "ping",         "initialize",     "tools/list", "tools/call",
        "prompts/list", "resources/list", "nope",       ""};
    JsonValue::Object m;
    Expected e;
    if (below(8) != 0) {
      e.id = sorted(value(2));
      // A null id counts as no id. The reply is due even if the method is missing or unknown,
      // since only the id decides it.
      e.reply = !e.id.is_null();
      m.emplace_back("id", e.id);
    }
    if (below(6) != 0) m.emplace_back("method", methods[below(std::size(methods))]);
    if (below(2) == 0) {
      JsonValue::Object params;
      if (below(2) == 0) params.emplace_back("name", below(2) ? JsonValue("tovu_video") : value(1));
      if (below(2) == 0) params.emplace_back("arguments", value(2));
      if (below(3) == 0) params.emplace_back("protocolVersion", value(1));
      m.emplace_back("params", below(5) ? JsonValue(params) : value(2));
    }
    // An object can come out of value(3) too, but text() has no pieces that could spell the key
    // "id", so no reply is due in either case.
    if (below(10) == 0) return {json_compact(value(3)), Expected{}};  // not an object
    // Members arrive in random order, so the server cannot rely on the id or method coming first.
    std::shuffle(m.begin(), m.end(), rng_);
    return {json_compact(JsonValue(std::move(m))), e};
  }

  // A random edit that keeps the line valid UTF-8 and on one line.
  std::string mutate(std::string line) {
    static const char* const inserts[] = {"{",       "}",  "[",      "]",  ",",     ":",
                                          "\"",      "\\", "e",      "-",  "1e999", "\\u",
                                          "\\ud800", " ",  "\u00a0", "nul"};
    for (size_t n = 1 + below(3); n > 0; --n) {
      // The + 1 lets an edit land at the very end and keeps the bound above zero for an empty
      // line. The loop below then steps over continuation bytes: an offset on the second byte of
      // C3 A9 moves past it to the next character.
      size_t at = below(line.size() + 1);
      while (at < line.size() && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) ++at;
      if (below(2) == 0 && at < line.size()) {
        // Erases the lead byte and all its continuation bytes, since half a character would make
        // the line invalid UTF-8, which ends the program.
        size_t end = at + 1;
        while (end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) ++end;
        line.erase(at, end - at);
      } else {
        line.insert(at, inserts[below(std::size(inserts))]);
      }
    }
    return line;
  }

 private:
  std::mt19937_64 rng_;
};

// Applies the rules in order: blank lines are skipped, unparsable ones get a parse error, and
// parsed ones get a reply only for an object with a non-null id.
Expected judge(const std::string& line) {
  Expected e;
  if (trim_white_space(line).empty()) return e;
  auto parsed = parse_json(line);
  if (!parsed) {
    e.reply = e.parse_error = true;
    return e;
  }
  const JsonValue* id = parsed->find("id");
  if (!parsed->as_object() || !id || id->is_null()) return e;
  e.reply = true;
  e.id = sorted(*id);
  return e;
}

TEST(McpFuzz, EveryLineIsAnsweredOrSkippedAndTheServerEndsCleanly) {
  Fuzz fuzz(20261217);
  std::string input;
  std::vector<Expected> expected;
  auto add = [&](const std::string& line, const Expected& e) {
    input += line + (fuzz.below(10) == 0 ? "\r\n" : "\n");
    // Skipped lines leave no entry, so a reply to one of them shifts the list and shows up in the
    // count or the ids.
    if (e.reply) expected.push_back(e);
  };
  for (int i = 0; i < 4000; ++i) {
    auto [line, e] = fuzz.message();
    if (fuzz.below(3) == 0) {
      line = fuzz.mutate(line);
      // The edit may have broken the JSON or changed the id, so the outcome from message() no
      // longer holds.
      e = judge(line);
    }
    add(line, e);
  }
  // Oversized and extreme lines.
  const std::vector<std::string> extremes = {
      std::string(200000, '['),
      std::string(200000, '{'),
      R"({"id":1,"method":"ping","params":)" + std::string(127, '[') + std::string(127, ']') + "}",
      R"({"id":1,"method":"ping","params":)" + std::string(128, '[') + std::string(128, ']') + "}",
      R"({"id":")" + std::string(4 << 20, 'x') + R"(","method":"ping"})",
      R"({"id":1)" + std::string(1 << 20, ' ') + R"(,"method":"ping"})",
      R"({"id":1)" + std::string(400, '0') + R"(,"method":"ping"})",
      R"({"id":1e308,"method":"ping"})",
      R"({"id":1e309,"method":"ping"})",
      R"({"id":-1e-400,"method":"ping"})",
      R"({"id":0.)" + std::string(5000, '0') + R"(1,"method":"ping"})",
      R"({"id":1,"method":"ping"})" + std::string(100000, ' ') + "x",
      std::string(100000, ' ') + "\u3000",
      "\"" + std::string(100000, '\\') + "\"",
  };
  for (const auto& line : extremes) add(line, judge(line));
  // Bad UTF-8 in the middle of a line ends the program: nothing after it is read.
  input += R"({"id":"last","method":"ping","x":")"
           "\xc3\x28"
           R"("})"
           "\n";
  // Appended directly, like the line before it, and not through add(), so a reply to either would
  // make the count wrong.
  input += R"({"id":"after","method":"ping"})"
           "\n";

  // No model folder or resource variable: a tool call can never start a run.
  std::map<std::string, std::optional<std::string>> env = {{"LOCALAPPDATA", "/nonexistent"}};
  for (const char* v : {"TOVU_FFMPEG", "TOVU_PARAKEET_DLL", "TOVU_PARAKEET_MODEL", "TOVU_LLM_DIR",
                        "TOVU_LLM_MODEL", "TOVU_STEMS_MODEL", "TOVU_TTS_ROOT"})
    env.emplace(v, std::nullopt);
  auto r = testing::run_with_input(kProgram, input, env);
  EXPECT_EQ(r.exit_code, 0);
  std::vector<std::string> replies;
  for (size_t start = 0; start < r.output.size();) {
    size_t end = r.output.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "an unterminated reply";
    replies.push_back(r.output.substr(start, end - start));
    start = end + 1;
  }
  // Must stop the test on a mismatch, because the loop below indexes expected by reply number.
  ASSERT_EQ(replies.size(), expected.size());
  for (size_t i = 0; i < replies.size(); ++i) {
    auto reply = parse_json(replies[i]);
    ASSERT_TRUE(reply) << replies[i].substr(0, 200);
    EXPECT_EQ(json_compact(*reply), replies[i]) << "not in the compact sorted form";
    ASSERT_NE(reply->find("jsonrpc"), nullptr);
    EXPECT_EQ(*reply->find("jsonrpc"), JsonValue("2.0"));
    const JsonValue* error = reply->find("error");
    if (expected[i].parse_error) {
      ASSERT_NE(error, nullptr) << replies[i].substr(0, 200);
      // -32700 is JSON-RPC's code for a parse error.
      EXPECT_EQ(*error->find("code"), JsonValue(int64_t{-32700}));
      EXPECT_TRUE(reply->find("id")->is_null());
    } else {
      // Results and errors both pass here, as an unknown method such as "nope" may be answered
      // with an error; only the echoed id is compared.
      EXPECT_EQ(*reply->find("id"), expected[i].id) << replies[i].substr(0, 200);
    }
  }
}

}  // namespace
}  // namespace tovu
