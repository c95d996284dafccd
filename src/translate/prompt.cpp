/*
 * Turns a translation request and a text into the exact string a model is to continue, turn
 * markers included. build_translation_prompt picks a builder by the request's format, and the
 * builder looks up language names, adds its wording and puts the text in. Two name tables are in
 * use: the start-of-turn layout normalises codes and takes names from the 53-language table, while
 * the others look the code up unchanged in the 38-language one. The glossary reaches only the
 * document layout and the two instruction layouts.
 */
#include "translate/prompt.h"

#include "common/text.h"
#include "translate/detect_language.h"
#include "translate/languages.h"

namespace tovu::translate {
namespace {

// The target's English name, or the target as given.
std::string_view target_display_name(const TranslateRequest& request) {
  // On the fallback the view points into `request`, so the request must outlive the result.
  return language_38_name(request.target).value_or(request.target);
}

// A 53-language name without its parenthesised note ("Chinese (Traditional)"
// is "Chinese").
std::string_view short_language_name(std::string_view code) {
  for (const auto& language : LANGUAGES_53) {
    if (language.code == code) return language.name.substr(0, language.name.find(" ("));
  }
  return "English";
}

std::string document_turn_prompt(const TranslateRequest& request, std::string_view text) {
  const std::string name(target_display_name(request));
  std::string system = "You translate document text to " + name +
                       ". Keep numbers, URLs, email addresses, and placeholders in curly braces "
                       "exactly as written; write dates the way " +
                       name +
                       " does. Keep the line breaks and formatting of the original. Reply with "
                       "only the translation, nothing else.";
  if (!request.glossary.empty()) {
    system += "\nAlways use these translations for specific terms:";
    for (const auto& entry : request.glossary) {
      system += "\n- \"" + entry.source + "\" -> \"" + entry.target + "\"";
    }
  }
  std::string prompt = "<|turn>system\n";
  prompt += trim_white_space(system);
  prompt += "<turn|>\n<|turn>user\n";
  prompt += trim_white_space(text);
  // The thought channel is opened and closed here, so the model continues with the answer itself.
  // clean_model_output strips this same marker when the model repeats it at the start of its
  // output.
  prompt += "<turn|>\n<|turn>model\n<|channel>thought\n<channel|>";
  return prompt;
}

std::string start_of_turn_prompt(const TranslateRequest& request, std::string_view text) {
  // Both codes end up as entries the 53-language table knows: `PT-br` becomes `pt`, and an unknown
  // or empty code becomes `en`. The result is copied into a string in the same expression, while
  // the temporary from source_language_code is still alive.
  const std::string s(canonical_language_code(source_language_code(request, text)).value_or("en"));
  const std::string t(canonical_language_code(request.target).value_or("en"));
  const std::string S(short_language_name(s)), T(short_language_name(t));
  std::string inner = "You are a professional " + S + " (" + s + ") to " + T + " (" + t +
                      ") translator. Your goal is to accurately convey the meaning and nuances "
                      "of the original " +
                      S + " text while adhering to " + T +
                      " grammar, vocabulary, and cultural sensitivities.\nProduce only the " + T +
                      " translation, without any additional explanations or commentary. Please "
                      "translate the following " +
                      S + " text into " + T + ":\n\n\n";
  inner += trim_white_space(text);
  std::string prompt = "<start_of_turn>user\n";
  // With a blank text this outer trim also takes the newlines after the colon, so the turn closes
  // right behind it.
  prompt += trim_white_space(inner);
  prompt += "<end_of_turn>\n<start_of_turn>model\n";
  return prompt;
}

// The text goes in untrimmed, unlike in the other layouts, and no language is detected: a source
// that is absent or not in the 38-language table is called "source-language". The closing tag
// holds the target as given, such as `<de>`.
std::string sentence_prompt(const TranslateRequest& request, std::string_view text) {
  std::string_view source_name = "source-language";
  if (request.source) source_name = language_38_name(*request.source).value_or(source_name);
  std::string prompt = "Translate the following ";
  prompt += source_name;
  prompt += " sentence into ";
  prompt += target_display_name(request);
  prompt += ":\n";
  prompt += text;
  prompt += " <" + request.target + ">";
  return prompt;
}

}  // namespace

std::string build_instruction_prompt(bool start_of_text, std::string_view target_name,
                                     std::string_view text,
                                     const std::vector<GlossaryEntry>& glossary) {
  std::string body;
  if (!glossary.empty()) {
    body = "Reference the following translations:\n";
    for (const auto& entry : glossary)
      body += entry.source + " translates to " + entry.target + "\n";
  }
  body += "Translate the following text into ";
  body += target_name;
  body +=
      ". Note that you should only output the translated result without any additional "
      "explanation:\n\n";
  body += trim_white_space(text);
  if (start_of_text) return "<|startoftext|>" + body + "<|extra_0|>";
  // Fullwidth vertical bars (U+FF5C) and lower one-eighth blocks (U+2581).
  return "<\xEF\xBD\x9Chy_begin\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>"
         "<\xEF\xBD\x9Chy_User\xEF\xBD\x9C>" +
         body + "<\xEF\xBD\x9Chy_Assistant\xEF\xBD\x9C>";
}

std::string build_translation_prompt(const TranslateRequest& request, std::string_view text) {
  switch (request.format) {
    case PromptFormat::FullwidthBarChat:
    case PromptFormat::StartOfTextChat:
      return build_instruction_prompt(request.format == PromptFormat::StartOfTextChat,
                                      target_display_name(request), text, request.glossary);
    case PromptFormat::StartOfTurnChat:
      return start_of_turn_prompt(request, text);
    case PromptFormat::SentencePrompt:
      return sentence_prompt(request, text);
    // Leaves the switch for the shared return below, which also covers a format value outside the
    // enumerators.
    case PromptFormat::DocumentTurnChat:
      break;
  }
  return document_turn_prompt(request, text);
}

std::string source_language_code(const TranslateRequest& request, std::string_view text) {
  // A given source is returned unchecked, even if empty or unknown; detection runs only when the
  // optional holds nothing. start_of_turn_prompt normalises the result itself.
  if (request.source) return *request.source;
  return std::string(detect_language_code(text).value_or("en"));
}

}  // namespace tovu::translate
