#include "tts/prepare_text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tovu::tts {
namespace {

const std::string kIndent = "        ";

TEST(PrepareText, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      // Blank text, also once the markup is gone, is a lone full stop.
      {"", "."},
      {" \t\r\n ", "."},
      {"[pause:2s]", "."},
      {" [pause:1s] [pause:20ms] ", "."},
      {"hello world", kIndent + "Hello world."},
      // The markup leaves three spaces; the single pass over pairs leaves two.
      {"  Wait [pause:500ms] what?  ", kIndent + "Wait  what?"},
      {"x [pause:1.5s] y", kIndent + "X  y."},
      {"a[pause:1s]b[pause:2ms]c", kIndent + "A b c."},
      // Not markup: a number without digits before the point, no unit, a
      // capital, a space inside.
      {"x [pause:.5s] y", kIndent + "X [pause:.5s] y."},
      {"[pause:10]", kIndent + "[pause:10]"},
      {"[Pause:1s]", kIndent + "[Pause:1s]"},
      {"[pause: 1s]", kIndent + "[pause: 1s]"},
      // Any Unicode decimal digit is a digit of the markup (Arabic-Indic 1.5).
      {"a [pause:\xD9\xA1.\xD9\xA5s] b", kIndent + "A  b."},
      {"line one\r\nline two", kIndent + "Line one line two."},
      {"one\ntwo", kIndent + "One two."},
      {"one two three four five", "One two three four five."},
      {"a    b c d e", "A  b c d e."},
      {"a     b", kIndent + "A   b."},
      // Unicode white space is trimmed and separates words.
      {"\xC2\xA0\xE3\x80\x80word\xE2\x80\x83other\xC2\xA0", kIndent + "Word\xE2\x80\x83other."},
      {"\xC3\x9F", kIndent + "SS."},
      {"\xC3\xA9t\xC3\xA9", kIndent + "\xC3\x89t\xC3\xA9."},
      {"3 apples", kIndent + "3 apples."},
      {"Done!", kIndent + "Done!"},
      {"\"quoted\"", kIndent + "\"quoted\""},
      {"(aside)", kIndent + "(aside)"},
      {"wait,", kIndent + "Wait,"},
      // Numbers of every kind end the text as letters do: Nd, Nl (Roman
      // numeral twelve), No (superscript two); a symbol does not.
      {"chapter \xE2\x85\xAB", kIndent + "Chapter \xE2\x85\xAB."},
      {"x\xC2\xB2", kIndent + "X\xC2\xB2."},
      {"50 %", kIndent + "50 %"},
      // Letters of scripts without case stay as they are.
      {"\xE6\x97\xA5\xE6\x9C\xAC", kIndent + "\xE6\x97\xA5\xE6\x9C\xAC."},
      // Invalid UTF-8 is read as replacement characters.
      {"ok \xFF", kIndent + "Ok \xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(prepare_text(c.in), c.out) << "\"" << c.in << "\"";
}

TEST(PrepareText, ConcurrentFirstCallsAgree) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = prepare_text("go [pause:1s] on"); });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& r : results) EXPECT_EQ(r, kIndent + "Go  on.");
}

}  // namespace
}  // namespace tovu::tts
