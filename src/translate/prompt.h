#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovu::translate {

// The prompt layouts of the model families we run, each with its own wording
// and turn markers.
enum class PromptFormat : uint8_t {
  FullwidthBarChat = 0,
  StartOfTextChat = 1,
  StartOfTurnChat = 2,
  DocumentTurnChat = 3,
  SentencePrompt = 4,
};

struct GlossaryEntry {
  // A term in the source language and the translation that must be used.
  std::string source;
  std::string target;
};

struct TranslateRequest {
  // A language code; format 2 also takes an English language name.
  std::string target;
  std::vector<GlossaryEntry> glossary;
  std::optional<std::string> source;
  PromptFormat format = PromptFormat::DocumentTurnChat;
};

// The text the model continues to translate `text` as `request` asks. The
// continuation is the translation itself.
std::string build_translation_prompt(const TranslateRequest& request, std::string_view text);

// The prompt of formats 0 (`start_of_text` false) and 1 (true).
std::string build_instruction_prompt(bool start_of_text, std::string_view target_name,
                                     std::string_view text,
                                     const std::vector<GlossaryEntry>& glossary);

// The request's source language, else the language detected in `text`, else
// "en".
std::string source_language_code(const TranslateRequest& request, std::string_view text);

}  // namespace tovu::translate
