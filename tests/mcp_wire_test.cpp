// The console server's wire behaviour, over real pipes to the built program:
// each line in and the exact bytes out.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "server_process.h"
#include "testing/temp_dir.h"

namespace tovu {
namespace {

using namespace std::chrono_literals;
using testing::run_with_input;

// The path comes from the build as a macro, so these tests run the program that was just built, as
// a separate process.
const std::string kProgram = TOVU_MCP_PROGRAM;

// The reply body for initialize, with its keys in sorted order as the server writes them. The "{}"
// after protocolVersion is a slot that initialize() fills by searching for the first such pair, so
// no earlier part of this text may contain "{}".
const std::string kInitialize =
    R"({"capabilities":{"tools":{"listChanged":false}},"instructions":"Quillmere Tovu replaces )"
    R"(the spoken voice track of a video with a translated one (Spanish, French, German, Italian, )"
    R"(Portuguese), keeping the music and the video itself untouched. Everything runs locally on )"
    R"(this machine; nothing is uploaded. Dubbing runs at roughly real time, so a 10-minute video )"
    R"(takes on the order of 10 minutes. Pass absolute file paths.","protocolVersion":"{}",)"
    R"("serverInfo":{"name":"quillmere-tovu","version":"0.1.0"}})";

// The whole tools/list body, compared byte for byte, so a change to a description, a key or the
// key order in the server must be repeated here. The literals are raw: each \" reaches the
// comparison as a backslash and a quote, which is how JSON escapes a quote inside a string.
const std::string kToolList =
    R"({"tools":[{"description":"Dub an English-language video (or audio file) into another )"
    R"(language: the speech is transcribed, translated, and re-spoken in a natural voice, mixed )"
    R"(over the original background sound. Also writes original and translated subtitles (.srt) )"
    R"(next to the output. Runs fully offline. Returns the output paths.","inputSchema":)"
    R"({"properties":{"output_path":{"description":"Where to write the dubbed video. Default: )"
    R"(next to the input as name_dubbed_<lang>.<ext>.","type":"string"},"path":{"description":)"
    R"("Absolute path of the video or audio file.","type":"string"},"to":{"description":"Target )"
    R"(language tag, one of: es, fr, de, it, pt. Use the tag, not the name.","type":"string"},)"
    R"("voice":{"description":"Voice name: \"alba\" (default) or the language's native voice )"
    R"((\"lola\" es, \"juergen\" de, \"estelle\" fr, \"giovanni\" it, \"rafael\" pt).",)"
    R"("type":"string"}},"required":["path","to"],"type":"object"},"name":"tovu_video"}]})";

// Both arguments are JSON text pasted in unchanged, so a string id must bring its own quotes:
// R"("x")" gives "id":"x", while 1 gives "id":1. The line feed belongs to the reply, since the
// server sends one reply per line.
std::string result(const std::string& id, const std::string& body) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":)" + body + "}\n";
}
// The "error" key comes first because reply keys are sorted. The message is not escaped here, so
// callers pass it already escaped for JSON. The codes are those of JSON-RPC: -32601 for an unknown
// method, and -32602, invalid params, for an unknown tool.
std::string error(const std::string& id, int code, const std::string& message) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message +
         R"("},"id":)" + id + R"(,"jsonrpc":"2.0"})" + "\n";
}
// A line that does not parse yields no id to send back, so the reply carries null. A backslash in
// the parser's own message must arrive here doubled, as in the control character case, where the
// four backslashes of the C++ literal stand for two on the wire.
std::string parse_error(const std::string& text) {
  return error("null", -32700, "parse error: " + text);
}
// Works on a copy of the template and swaps the two characters "{}" for the version. The quotes
// around the version are already in the template, so the argument is bare text such as 2025-06-18.
std::string initialize(const std::string& version) {
  std::string body = kInitialize;
  body.replace(body.find("{}"), 2, version);
  return body;
}
// A tool that was found but could not do its work answers with a normal result whose isError is
// true. Only a tool name that is not known becomes a JSON-RPC error.
std::string tool_text(bool is_error, const std::string& text) {
  return R"({"content":[{"text":")" + text + R"(","type":"text"}],"isError":)" +
         (is_error ? "true" : "false") + "}";
}
// Builds arrays inside each other, so nested(3) is [[[]]]. The brackets always balance, which
// leaves the depth as the one thing that can make the parser refuse them.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// One run of the server: the label shown on failure, the exact bytes sent, line ends included, and
// everything expected on standard output. An empty out means that the server must stay silent.
struct WireCase {
  const char* what;
  std::string in;
  std::string out;
};

// Each case gets a process of its own, so no case can depend on what an earlier one sent. Lines
// that are blank, have no id or a null id, or hold JSON that is not an object get no reply at all,
// while a line that is not valid JSON does get one.
TEST(McpWire, EachLineGetsItsExactReplyOrNone) {
  const std::string ping = R"({"id":1,"method":"ping"})";
  // Columns in parse errors count bytes from 1. The ping request is 24 bytes long, so in "trailing
  // characters" the space is column 25 and the x is column 26. The depth limit is 128 and counts
  // the outer object: with 127 arrays inside it the request passes, with 128 it fails. The text
  // before the first bracket is 33 bytes, so the 128th bracket stands at 33 + 128 = 161. Without
  // the outer object it is the 129th bracket that fails, at column 129.
  const WireCase cases[] = {
      // Lines that are not requests.
      {"empty line", "\n", ""},
      {"spaces and tabs", " \t  \t\n", ""},
      {"Unicode white space", "\u00a0\u2028\u3000\u0085\n", ""},
      {"carriage return alone", "\r\n", ""},
      {"notification",
       R"({"method":"ping"})"
       "\n",
       ""},
      {"null id",
       R"({"id":null,"method":"ping"})"
       "\n",
       ""},
      {"notification of a tool call",
       R"({"method":"tools/call","params":{"name":"tovu_video"}})"
       "\n",
       ""},
      {"batch",
       R"([{"id":1,"method":"ping"}])"
       "\n",
       ""},
      {"number", "5\n", ""},
      {"string", "\"ping\"\n", ""},
      // The method table.
      {"ping", ping + "\n", result("1", "{}")},
      {"prompts",
       R"({"id":1,"method":"prompts/list"})"
       "\n",
       result("1", R"({"prompts":[]})")},
      {"resources",
       R"({"id":1,"method":"resources/list"})"
       "\n",
       result("1", R"({"resources":[]})")},
      {"tools",
       R"({"id":1,"method":"tools/list","params":{"cursor":"x"}})"
       "\n",
       result("1", kToolList)},
      {"initialize without params",
       R"({"id":1,"method":"initialize"})"
       "\n",
       result("1", initialize("2025-06-18"))},
      {"initialize echoes any version text",
       R"({"id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})"
       "\n",
       result("1", initialize("1999-01-01"))},
      {"initialize with a number for the version",
       R"({"id":1,"method":"initialize","params":{"protocolVersion":20250618}})"
       "\n",
       result("1", initialize("2025-06-18"))},
      {"unknown method",
       R"({"id":"a","method":"x"})"
       "\n",
       error(R"("a")", -32601, "method not found: x")},
      {"method names are case-sensitive",
       R"({"id":1,"method":"Ping"})"
       "\n",
       error("1", -32601, "method not found: Ping")},
      {"no method",
       R"({"id":7})"
       "\n",
       error("7", -32601, "method not found: ")},
      {"method not a string",
       R"({"id":7,"method":["ping"]})"
       "\n",
       error("7", -32601, "method not found: ")},
      {"other members ignored",
       R"({"jsonrpc":"1.0","id":1,"method":"ping","extra":{}})"
       "\n",
       result("1", "{}")},
      {"repeated key takes the later value",
       R"({"id":1,"id":2,"method":"ping"})"
       "\n",
       result("2", "{}")},
      // tools/call.
      {"unknown tool",
       R"({"id":1,"method":"tools/call","params":{"name":"x"}})"
       "\n",
       error("1", -32602, "unknown tool: x")},
      {"tool call without params",
       R"({"id":1,"method":"tools/call"})"
       "\n",
       error("1", -32602, "unknown tool: ")},
      {"tool name not a string",
       R"({"id":1,"method":"tools/call","params":{"name":1}})"
       "\n",
       error("1", -32602, "unknown tool: ")},
      {"tool call without arguments",
       R"({"id":1,"method":"tools/call","params":{"name":"tovu_video"}})"
       "\n",
       result("1", tool_text(true, "missing required argument: path"))},
      {"tool call with null arguments",
       R"({"id":1,"method":"tools/call","params":{"name":"tovu_video","arguments":null}})"
       "\n",
       result("1", tool_text(true, "missing required argument: path"))},
      // Ids of every type come back as they were, objects with sorted keys.
      {"string id",
       R"({"id":"x","method":"ping"})"
       "\n",
       result(R"("x")", "{}")},
      {"array id",
       R"({"id":[1],"method":"ping"})"
       "\n",
       result("[1]", "{}")},
      {"object id",
       R"({"id":{"b":1,"a":{"d":true,"c":false}},"method":"ping"})"
       "\n",
       result(R"({"a":{"c":false,"d":true},"b":1})", "{}")},
      {"boolean id",
       R"({"id":false,"method":"ping"})"
       "\n",
       result("false", "{}")},
      {"negative id",
       R"({"id":-12,"method":"ping"})"
       "\n",
       result("-12", "{}")},
      {"fraction id",
       R"({"id":1.50,"method":"ping"})"
       "\n",
       result("1.5", "{}")},
      {"negative zero id",
       R"({"id":-0,"method":"ping"})"
       "\n",
       result("-0.0", "{}")},
      {"largest integer id",
       R"({"id":18446744073709551615,"method":"ping"})"
       "\n",
       result("18446744073709551615", "{}")},
      {"integer beyond 64 bits",
       R"({"id":123456789012345678901234,"method":"ping"})"
       "\n",
       result("1.2345678901234569e23", "{}")},
      {"exponent id",
       R"({"id":1E3,"method":"ping"})"
       "\n",
       result("1000.0", "{}")},
      // Escaping in replies: only quote, backslash and control characters.
      {"escapes",
       "{\"id\":1,\"method\":\"a\\u0001\\\"\\\\/\\b\\f\\n\\r\\t\\u001f\u00e9\u2028\x7f\"}\n",
       error("1", -32601,
             "method not found: a\\u0001\\\"\\\\/\\b\\f\\n\\r\\t\\u001f\u00e9\u2028\x7f")},
      // Line ends and surrounding white space.
      {"carriage return and line feed", ping + "\r\n", result("1", "{}")},
      {"JSON white space around the value", " \t" + ping + " \t\n", result("1", "{}")},
      {"no final line feed", ping, result("1", "{}")},
      {"carriage return without line feed stays", ping + "\r", result("1", "{}")},
      // Parse errors.
      {"trailing characters", ping + " x\n",
       parse_error("trailing characters at line 1 column 26")},
      {"byte-order mark", "\xef\xbb\xbf" + ping + "\n",
       parse_error("expected value at line 1 column 1")},
      {"no-break space before the value", "\u00a0" + ping + "\n",
       parse_error("expected value at line 1 column 1")},
      {"cut off",
       R"({"id":1,)"
       "\n",
       parse_error("EOF while parsing a value at line 1 column 8")},
      {"cut off object",
       R"({"id":1)"
       "\n",
       parse_error("EOF while parsing an object at line 1 column 7")},
      {"cut off string",
       R"({"id":"ab)"
       "\n",
       parse_error("EOF while parsing a string at line 1 column 9")},
      {"trailing comma",
       R"({"id":1,})"
       "\n",
       parse_error("trailing comma at line 1 column 9")},
      {"key not a string",
       R"({1:2})"
       "\n",
       parse_error("key must be a string at line 1 column 2")},
      {"bad literal",
       R"({"id":tru})"
       "\n",
       parse_error("expected ident at line 1 column 10")},
      {"bad escape",
       R"({"id":"\q"})"
       "\n",
       parse_error("invalid escape at line 1 column 9")},
      {"lone surrogate",
       R"({"id":"\udc00"})"
       "\n",
       parse_error("lone leading surrogate in hex escape at line 1 column 13")},
      {"control character in a string", "{\"id\":\"a\tb\"}\n",
       parse_error("control character (\\\\u0000-\\\\u001F) found while parsing a string at line 1 "
                   "column 9")},
      {"number out of range",
       R"({"id":1e400,"method":"ping"})"
       "\n",
       parse_error("number out of range at line 1 column 11")},
      {"nesting 128 deep", R"({"id":1,"method":"ping","params":)" + nested(127) + "}\n",
       result("1", "{}")},
      {"nesting 129 deep", R"({"id":1,"method":"ping","params":)" + nested(128) + "}\n",
       parse_error("recursion limit exceeded at line 1 column 161")},
      {"deep nesting in a long line", std::string(100000, '[') + "\n",
       parse_error("recursion limit exceeded at line 1 column 129")},
  };
  for (const WireCase& c : cases) {
    auto r = run_with_input(kProgram, c.in);
    // The whole output is compared, so a second reply or a missing line feed fails too. EXPECT
    // lets the remaining cases run after a mismatch, and the label tells which case it was.
    EXPECT_EQ(r.output, c.out) << c.what;
    // Bad input is answered or ignored but is no reason to fail: the program still exits with 0
    // once its input ends.
    EXPECT_EQ(r.exit_code, 0) << c.what;
  }
}

// The byte 0xff can't occur in UTF-8. The third line contains it and ends the serving, so neither
// that request nor the valid fourth one is answered.
TEST(McpWire, RequestsAreAnsweredInOrderUntilInputThatIsNotUtf8) {
  auto r = run_with_input(kProgram, R"({"id":1,"method":"ping"})"
                                    "\n"
                                    R"({"id":2,"method":"nope"})"
                                    "\n"
                                    "{\"id\":3,\"method\":\"ping\",\"x\":\"\xff\"}\n"
                                    R"({"id":4,"method":"ping"})"
                                    "\n");
  // An unknown method does not stop the server, but the bad byte does: there is no parse error for
  // id 3 and nothing for id 4. The stop counts as a normal end, with exit code 0 and nothing on
  // standard error.
  EXPECT_EQ(r.output, result("1", "{}") + error("2", -32601, "method not found: nope"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.error_output, "");
}

TEST(McpWire, ALongLineIsReadWhole) {
  // 3 << 20 is 3,145,728 characters. Putting them in the id makes the server send them all back,
  // so a lost or repeated piece would show in the reply.
  const std::string id(3 << 20, 'a');  // several reads' worth
  auto r = run_with_input(kProgram, R"({"id":")" + id +
                                        R"(","method":"ping"})"
                                        "\n");
  EXPECT_EQ(r.output, result('"' + id + '"', "{}"));
}

// Input stays open here, and the second request is sent only after the first reply has been waited
// for. A reply held in a buffer until exit would pass the tests that compare the whole output, but
// here it runs into the ten-second limit.
TEST(McpWire, EachReplyIsFlushedBeforeTheNextLine) {
  testing::ServerProcess server(kProgram);
  server.write(R"({"id":1,"method":"ping"})"
               "\n");
  EXPECT_EQ(server.read_line(10s), result("1", "{}"));
  server.write(R"({"id":2,"method":"ping"})"
               "\n");
  EXPECT_EQ(server.read_line(10s), result("2", "{}"));
  EXPECT_EQ(server.finish(), 0);
}

TEST(McpWire, AClosedOutputDropsRepliesAndServingGoesOn) {
  testing::TempDir tmp;
  testing::ServerProcess server(kProgram);
  // Closed before the first request, so that no reply ever has a reader.
  server.close_output();
  // The tool call still runs after the replies have nowhere to go: its
  // argument check answers, and the pipe error must not end the program.
  for (int i = 0; i < 3; ++i) {
    server.write(R"({"id":1,"method":"ping"})"
                 "\n");
    server.write(R"({"id":2,"method":"tools/call","params":{"name":"tovu_video"}})"
                 "\n");
  }
  // On POSIX systems a write to a pipe without a reader raises SIGPIPE, which kills a process by
  // default. Exit code 0 shows that the server outlived its failed writes and ended normally.
  EXPECT_EQ(server.finish(), 0);
}

}  // namespace
}  // namespace tovu
