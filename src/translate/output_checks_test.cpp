#include "translate/output_checks.h"

#include <gtest/gtest.h>

#include <string>

#include "translate/detect_language.h"

namespace tovu::translate {
namespace {

TEST(OutputChecks, CopiesWhatHasNothingToTranslate) {
  const std::pair<std::string_view, bool> cases[] = {
      {"12:30 - 4.5%", true},
      {"", true},
      {" \t\xE3\x80\x80", true},
      {"http://example.com/a", true},
      {" https://example.com ", true},
      {"www.example.com", true},
      {"help@example.com", true},
      {"a@b.", true},
      {"help@example.com please", false},
      {"@example.com", false},
      {"help@example", false},
      {"example.com", false},
      {"Hello", false},
      {"\xC3\xA9t\xC3\xA9", false},  // letters beyond ASCII
      {"\xE4\xBD\xA0\xE5\xA5\xBD", false},
  };
  for (const auto& [text, copied] : cases) EXPECT_EQ(is_untranslatable(text), copied) << text;
}

TEST(OutputChecks, CleanUpDropsMarkerJunkLinesAndQuotes) {
  struct Case {
    std::string_view source, raw, cleaned;
  };
  const Case cases[] = {
      {"Good night.", "  \"Buenas noches.\"\n", "Buenas noches."},
      {"Good night.", "\"\"Buenas \"noches\".\"", "Buenas \"noches\"."},
      {"\"Good night,\" he said.", "\"Buenas noches\", dijo.", "\"Buenas noches\", dijo."},
      {"He said \"good night\"", "\"Dijo buenas noches\"", "\"Dijo buenas noches\""},
      {"Good night.", "**\n---\nBuenas noches.", "Buenas noches."},
      {"Good night.", "** \n  --- \r\n \"Buenas noches.\"", "Buenas noches."},
      // A line with a blank between punctuation is text, and so is the last line.
      {"Good night.", "* *\nBuenas noches.", "* *\nBuenas noches."},
      {"Good night.", "**\n---", "---"},
      {"Good night.", "Buenas\n**\nnoches", "Buenas\n**\nnoches"},
      // A source that is a line of punctuation itself keeps such lines.
      {"***\nGood night.", "***\nBuenas noches.", "***\nBuenas noches."},
      {"Good night.", "<|channel>thought\n<channel|>\n  Buenas noches.", "Buenas noches."},
      {"Good night.", "<|channel>thought\n<channel|>\n**\n\"Buenas noches.\"", "Buenas noches."},
      {"Good night.", "Buenas <|channel>thought\n<channel|>",
       "Buenas <|channel>thought\n<channel|>"},
      {"Good night.", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_model_output(c.source, c.raw), c.cleaned) << c.raw;
}

TEST(OutputChecks, AcceptsOutputsInProportionThatKeepProtectedTokens) {
  const std::string ten = "abcdefghij";
  struct Case {
    std::string source, output;
    bool accepted;
  };
  const Case cases[] = {
      {ten, "a", false},
      {ten, "ab", true},
      {ten, std::string(144, 'x'), true},
      {ten, std::string(145, 'x'), false},
      {ten, "  \n", false},
      // 8 x 2 = 16: just long enough.
      {"abcdefghijklmnop", "ab", true},
      // The source is counted with its blanks: 16 characters.
      {"ab" + std::string(14, ' '), "x", false},
      // Characters, not bytes: 2 two-byte letters are enough for 10 bytes of source.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "ab",
       true},
      {"", "a", true},
      {"Call {name} at {time} now", "Llama a {name} a las {time} ya", true},
      {"Call {name} at {time} now", "Llama a {name} a las {hora} ya", false},
      {"Call {name} at {time} now", "Llama a {Name} a las {time} ya", false},
      // An open brace without its close protects nothing.
      {"Call {name at six", "Llama a las seis ya", true},
      {"Write to help@example.com, today!", "Escribe hoy a help@example.com", true},
      {"Write to help@example.com, today!", "Escribe hoy a help@example.org", false},
      {"(see https://example.com/a).", "(ver https://example.com/a)", true},
      {"(see https://example.com/a).", "(ver https://example.com/)", false},
      {"See http://example.com/a now", "Mira la web ahora", false},
      // Trailing marks are not part of the address.
      {"Go to http://example.com/a! now", "Ve a http://example.com/a ahora", true},
      {"Go to http://example.com/a; now", "Ve a http://example.com/a ahora", true},
      {"Go to http://example.com/a? now", "Ve a http://example.com/a ahora", true},
      {"[Go to http://example.com/a] now", "Ve a http://example.com/a ahora", true},
      // "www." alone is not protected, nor a word beginning with "@".
      {"Visit www.example.com soon", "Visita pronto la web", true},
      {"Follow @example.com soon", "Sigue pronto la cuenta", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_acceptable_translation(c.source, c.output), c.accepted)
        << c.source << " -> " << c.output;
  }
}

TEST(OutputChecks, TextsCutInsideACharacterAreReadWithinTheirBytes) {
  // Long enough to live on the heap, where a sanitizer sees a read past the end.
  const std::string source = "Good morning to all of you, my friends\xF0";
  EXPECT_FALSE(is_untranslatable(source));
  EXPECT_EQ(clean_model_output(source, " \"Buenos d\xC3\xAD" "as a todos, amigos\xF0"),
            "Buenos d\xC3\xAD" "as a todos, amigos\xF0");
  // The detector takes no text that is not UTF-8.
  EXPECT_EQ(detect_language_code(source), std::nullopt);
}

TEST(OutputChecks, TokenBudgetFollowsWordsOrCharacters) {
  // 10 words, 70 characters: 4 x 23 + 64.
  std::string seventy = "aaaaaaa";
  for (int i = 0; i < 9; ++i) seventy += " aaaaaa";
  EXPECT_EQ(translation_token_budget(seventy), 156u);
  EXPECT_EQ(translation_token_budget("abc"), 96u);
  // Blanks count as characters.
  EXPECT_EQ(translation_token_budget("a" + std::string(60, ' ')), 4u * 20 + 64);
  // 20 one-letter words beat 39 characters / 3.
  std::string words;
  for (int i = 0; i < 20; ++i) words += "a ";
  EXPECT_EQ(translation_token_budget(words), 4u * 20 + 64);
  EXPECT_EQ(translation_token_budget(std::string(3000, 'a')), 3072u);
}

}  // namespace
}  // namespace tovu::translate
