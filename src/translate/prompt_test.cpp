/*
 * Pins the prompts to their exact bytes and checks the language lookups they rest on. The first
 * test runs whole requests through build_translation_prompt. The next two follow the source and
 * target language through normalisation, detection and fallback, with pair_of cutting the language
 * pair out of a full prompt. The last three check the language tables directly, so a changed name
 * or code shows up there as well as in the prompts that use it.
 */
#include "translate/prompt.h"

#include <gtest/gtest.h>

#include "translate/languages.h"

namespace tovu::translate {
namespace {

// The two blanks at each end show which layouts trim. The sentence layout keeps them, so its
// expected prompt has three blanks before the tag: two from here and one from the builder.
constexpr std::string_view kTwoLines = "  Hello there.\nSee you at {time}.  ";

// Whole strings are compared, so any edit to the wording, blanks or markers of a prompt has to be
// repeated here.
TEST(Prompt, EachFormatGivesItsExactBytes) {
  // The second term translates to itself, which is how a glossary keeps a name unchanged.
  const std::vector<GlossaryEntry> glossary = {{"film", "filme"}, {"Tovu", "Tovu"}};
  struct Case {
    TranslateRequest request;
    std::string expected;
  };
  // Each request lists target, glossary, source and format in the order of the struct's fields.
  // Some cases pass a glossary to a layout that ignores it, and the expected text shows no trace
  // of it.
  const Case cases[] = {
      {{"pt", {}, "en", PromptFormat::DocumentTurnChat},
       "<|turn>system\nYou translate document text to Portuguese. Keep numbers, URLs, email "
       "addresses, and placeholders in curly braces exactly as written; write dates the way "
       "Portuguese does. Keep the line breaks and formatting of the original. Reply with only the "
       "translation, nothing else.<turn|>\n<|turn>user\nHello there.\nSee you at "
       "{time}.<turn|>\n<|turn>model\n<|channel>thought\n<channel|>"},
      {{"pt", glossary, std::nullopt, PromptFormat::DocumentTurnChat},
       "<|turn>system\nYou translate document text to Portuguese. Keep numbers, URLs, email "
       "addresses, and placeholders in curly braces exactly as written; write dates the way "
       "Portuguese does. Keep the line breaks and formatting of the original. Reply with only the "
       "translation, nothing else.\nAlways use these translations for specific terms:\n- "
       "\"film\" -> \"filme\"\n- \"Tovu\" -> \"Tovu\"<turn|>\n<|turn>user\nHello there.\nSee you "
       "at {time}.<turn|>\n<|turn>model\n<|channel>thought\n<channel|>"},
      {{"Spanish", glossary, "en", PromptFormat::StartOfTurnChat},
       "<start_of_turn>user\nYou are a professional English (en) to Spanish (es) translator. Your "
       "goal is to accurately convey the meaning and nuances of the original English text while "
       "adhering to Spanish grammar, vocabulary, and cultural sensitivities.\nProduce only the "
       "Spanish translation, without any additional explanations or commentary. Please translate "
       "the following English text into Spanish:\n\n\nHello there.\nSee you at "
       "{time}.<end_of_turn>\n<start_of_turn>model\n"},
      {{"de", glossary, std::nullopt, PromptFormat::SentencePrompt},
       "Translate the following source-language sentence into German:\n  Hello there.\nSee you "
       "at {time}.   <de>"},
      {{"ES", {}, "fr", PromptFormat::SentencePrompt},
       "Translate the following French sentence into ES:\n  Hello there.\nSee you at {time}.   "
       "<ES>"},
      {{"fr", {{"film", "film"}}, std::nullopt, PromptFormat::FullwidthBarChat},
       "<｜hy_begin▁of▁sentence｜><｜hy_User｜>Reference the following translations:\nfilm "
       "translates to film\nTranslate the following text into French. Note that you should only "
       "output the translated result without any additional explanation:\n\nHello there.\nSee "
       "you at {time}.<｜hy_Assistant｜>"},
      {{"it", {}, std::nullopt, PromptFormat::StartOfTextChat},
       "<|startoftext|>Translate the following text into Italian. Note that you should only "
       "output the translated result without any additional explanation:\n\nHello there.\nSee "
       "you at {time}.<|extra_0|>"},
      // The display-name lookup is exact: neither upper case nor an unknown
      // code is translated into a name.
      {{"ES", {}, std::nullopt, PromptFormat::StartOfTextChat},
       "<|startoftext|>Translate the following text into ES. Note that you should only output "
       "the translated result without any additional explanation:\n\nHello there.\nSee you at "
       "{time}.<|extra_0|>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_translation_prompt(c.request, kTwoLines), c.expected)
        << static_cast<int>(c.request.format) << " " << c.request.target;
  }
}

// The language pair of format 2, from the inner sentence "... professional S
// (s) to T (t) translator."
std::string pair_of(TranslateRequest request, std::string_view text) {
  // Overrides whatever format the caller's request holds, so the cases below can leave it out. The
  // request is taken by value, which keeps the change local.
  request.format = PromptFormat::StartOfTurnChat;
  const std::string prompt = build_translation_prompt(request, text);
  // 13 is the length of "professional " with its blank, so `from` lands on the first letter of the
  // source language's name. A change to that wording in the prompt breaks this helper too.
  const size_t from = prompt.find("professional ") + 13;
  return prompt.substr(from, prompt.find(" translator.") - from);
}

TEST(Prompt, StartOfTurnNormalisesBothLanguages) {
  EXPECT_EQ(pair_of({"Spanish", {}, "en"}, "x"), "English (en) to Spanish (es)");
  // The region is dropped on both sides, whatever the letter case and whether a hyphen or an
  // underscore joins it.
  EXPECT_EQ(pair_of({"PT-br", {}, "EN_us"}, "x"), "English (en) to Portuguese (pt)");
  // Here the region survives, because `zh-TW` is an entry of its own in the table. The name loses
  // its "(Traditional)" note, so the code alone tells the two kinds of Chinese apart.
  EXPECT_EQ(pair_of({"zh-tw", {}, "en"}, "x"), "English (en) to Chinese (zh-TW)");
  EXPECT_EQ(pair_of({"klingon", {}, "en"}, "x"), "English (en) to English (en)");
  // No source: detected when the text says enough, else English; an empty
  // source is no language either.
  EXPECT_EQ(pair_of({"en", {}, std::nullopt}, "Bonjour tout le monde"),
            "French (fr) to English (en)");
  EXPECT_EQ(pair_of({"es", {}, std::nullopt}, "Bonjour monde"), "English (en) to Spanish (es)");
  // The same French text was detected two cases earlier. Here the source is set, though empty, so
  // detection is skipped and the empty code falls back to English.
  EXPECT_EQ(pair_of({"es", {}, ""}, "Bonjour tout le monde"), "English (en) to Spanish (es)");
}

TEST(Prompt, SourceLanguageIsGivenOrDetected) {
  // The empty source comes back as it is; the fallback to `en` seen in the test above happens
  // later, in the start-of-turn builder.
  EXPECT_EQ(source_language_code({"es", {}, ""}, "Bonjour tout le monde"), "");
  EXPECT_EQ(source_language_code({"es", {}, "xx"}, "Bonjour tout le monde"), "xx");
  EXPECT_EQ(source_language_code({"es", {}, std::nullopt}, "Guten Tag meine Damen"), "de");
  // Digits alone name no language, so the result is the default.
  EXPECT_EQ(source_language_code({"es", {}, std::nullopt}, "1 2 3 4"), "en");
}

// Names and codes match in any letter case. A regional code without an entry falls back to its
// base, as `zh-HK` does to `zh`, but a mere prefix is not enough: `esp` does not become `es`.
// "Filipino" is unknown here because the 53-language table calls `tl` Tagalog.
TEST(Languages, CanonicalCodeFromCodeNameOrRegionalCode) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"es", "es"},
      {"SPANISH", "es"},
      {"pt_BR", "pt"},
      {"PT-br", "pt"},
      {"zh-TW", "zh-TW"},
      {"ZH-tw", "zh-TW"},
      {"zh-HK", "zh"},
      {"Tagalog", "tl"},
      {"Filipino", std::nullopt},
      {"Chinese (Traditional)", "zh-TW"},
      {"", std::nullopt},
      {"klingon", std::nullopt},
      {"esp", std::nullopt},
  };
  for (const auto& [input, code] : cases) EXPECT_EQ(canonical_language_code(input), code) << input;
}

// The tables disagree on purpose-critical names: `tl` is Filipino in one and Tagalog in the other,
// so the name a prompt shows depends on its format. `sv` is in the larger table only, and this
// lookup, unlike canonical_language_code, is case-sensitive.
TEST(Languages, TablesHoldTheirOwnNames) {
  EXPECT_EQ(language_38_name("tl"), "Filipino");
  EXPECT_EQ(language_38_name("zh-TW"), "Traditional Chinese");
  EXPECT_EQ(language_38_name("yue"), "Cantonese");
  EXPECT_EQ(language_38_name("Es"), std::nullopt);
  EXPECT_EQ(language_38_name("sv"), std::nullopt);
  EXPECT_EQ(LANGUAGES_53.back().code, "zu");
}

TEST(Languages, TablesHoldEveryLanguageInOrder) {
  // Joins a table into one string of "code name" pairs, so a single comparison covers content,
  // order and number of entries. The parameter is generic so that one lambda serves both tables.
  auto listed = [](const auto& table) {
    std::string out;
    for (const LanguageName& l : table) {
      out += (out.empty() ? "" : "; ") + std::string(l.code) + " " + std::string(l.name);
    }
    return out;
  };
  // Entries are ordered by English name, not by code: `my` Burmese stands before `zh` Chinese.
  // That puts `zh-TW` near the end here, under Traditional Chinese, but right after `zh` in the
  // larger table.
  EXPECT_EQ(listed(LANGUAGES_38),
            "ar Arabic; bn Bengali; my Burmese; yue Cantonese; zh Chinese; cs Czech; nl Dutch; "
            "en English; tl Filipino; fr French; de German; gu Gujarati; he Hebrew; hi Hindi; "
            "id Indonesian; it Italian; ja Japanese; kk Kazakh; km Khmer; ko Korean; ms Malay; "
            "mr Marathi; mn Mongolian; fa Persian; pl Polish; pt Portuguese; ru Russian; "
            "es Spanish; ta Tamil; te Telugu; th Thai; bo Tibetan; zh-TW Traditional Chinese; "
            "tr Turkish; uk Ukrainian; ur Urdu; ug Uyghur; vi Vietnamese");
  EXPECT_EQ(listed(LANGUAGES_53),
            "ar Arabic; bn Bengali; bg Bulgarian; ca Catalan; zh Chinese; zh-TW Chinese "
            "(Traditional); hr Croatian; cs Czech; da Danish; nl Dutch; en English; et Estonian; "
            "fi Finnish; fr French; de German; el Greek; gu Gujarati; he Hebrew; hi Hindi; "
            "hu Hungarian; is Icelandic; id Indonesian; it Italian; ja Japanese; kn Kannada; "
            "ko Korean; lv Latvian; lt Lithuanian; ms Malay; ml Malayalam; mr Marathi; "
            "no Norwegian; fa Persian; pl Polish; pt Portuguese; pa Punjabi; ro Romanian; "
            "ru Russian; sr Serbian; sk Slovak; sl Slovenian; es Spanish; sw Swahili; sv Swedish; "
            "tl Tagalog; ta Tamil; te Telugu; th Thai; tr Turkish; uk Ukrainian; ur Urdu; "
            "vi Vietnamese; zu Zulu");
}

}  // namespace
}  // namespace tovu::translate
