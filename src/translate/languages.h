#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tovu::translate {

struct LanguageName {
  std::string_view code;
  std::string_view name;
};

// The languages prompts name their target by (and format 4 its source by).
inline constexpr std::array<LanguageName, 38> LANGUAGES_38{{
    {"ar", "Arabic"},     {"bn", "Bengali"},    {"my", "Burmese"},
    {"yue", "Cantonese"}, {"zh", "Chinese"},    {"cs", "Czech"},
    {"nl", "Dutch"},      {"en", "English"},    {"tl", "Filipino"},
    {"fr", "French"},     {"de", "German"},     {"gu", "Gujarati"},
    {"he", "Hebrew"},     {"hi", "Hindi"},      {"id", "Indonesian"},
    {"it", "Italian"},    {"ja", "Japanese"},   {"kk", "Kazakh"},
    {"km", "Khmer"},      {"ko", "Korean"},     {"ms", "Malay"},
    {"mr", "Marathi"},    {"mn", "Mongolian"},  {"fa", "Persian"},
    {"pl", "Polish"},     {"pt", "Portuguese"}, {"ru", "Russian"},
    {"es", "Spanish"},    {"ta", "Tamil"},      {"te", "Telugu"},
    {"th", "Thai"},       {"bo", "Tibetan"},    {"zh-TW", "Traditional Chinese"},
    {"tr", "Turkish"},    {"uk", "Ukrainian"},  {"ur", "Urdu"},
    {"ug", "Uyghur"},     {"vi", "Vietnamese"},
}};

// The languages a code or name is normalised against, and the names of
// format 2. Separate from the list above: names and codes differ between them.
inline constexpr std::array<LanguageName, 53> LANGUAGES_53{{
    {"ar", "Arabic"},     {"bn", "Bengali"},    {"bg", "Bulgarian"},
    {"ca", "Catalan"},    {"zh", "Chinese"},    {"zh-TW", "Chinese (Traditional)"},
    {"hr", "Croatian"},   {"cs", "Czech"},      {"da", "Danish"},
    {"nl", "Dutch"},      {"en", "English"},    {"et", "Estonian"},
    {"fi", "Finnish"},    {"fr", "French"},     {"de", "German"},
    {"el", "Greek"},      {"gu", "Gujarati"},   {"he", "Hebrew"},
    {"hi", "Hindi"},      {"hu", "Hungarian"},  {"is", "Icelandic"},
    {"id", "Indonesian"}, {"it", "Italian"},    {"ja", "Japanese"},
    {"kn", "Kannada"},    {"ko", "Korean"},     {"lv", "Latvian"},
    {"lt", "Lithuanian"}, {"ms", "Malay"},      {"ml", "Malayalam"},
    {"mr", "Marathi"},    {"no", "Norwegian"},  {"fa", "Persian"},
    {"pl", "Polish"},     {"pt", "Portuguese"}, {"pa", "Punjabi"},
    {"ro", "Romanian"},   {"ru", "Russian"},    {"sr", "Serbian"},
    {"sk", "Slovak"},     {"sl", "Slovenian"},  {"es", "Spanish"},
    {"sw", "Swahili"},    {"sv", "Swedish"},    {"tl", "Tagalog"},
    {"ta", "Tamil"},      {"te", "Telugu"},     {"th", "Thai"},
    {"tr", "Turkish"},    {"uk", "Ukrainian"},  {"ur", "Urdu"},
    {"vi", "Vietnamese"}, {"zu", "Zulu"},
}};

// The English name of `code` in the 38-language list (exact, case-sensitive
// match), or none.
std::optional<std::string_view> language_38_name(std::string_view code);

// The 53-language code a language given as a code or an English name stands
// for (ASCII case-insensitive; a region part after "_" or "-" is ignored when
// the whole does not match), or none.
std::optional<std::string_view> canonical_language_code(std::string_view language);

}  // namespace tovu::translate
