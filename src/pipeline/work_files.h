#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_reader.h"
#include "pipeline/utterance.h"

namespace tovu::pipeline {

// One slot per utterance; an empty slot means the line has no translation.
using Translations = std::vector<std::optional<std::string>>;

// The text of "utterances.json": pretty JSON (two-space indentation), each
// utterance an object with "start", "end" and "text"; "[]" when empty.
std::string utterances_json(const std::vector<Utterance>& utterances);

// The text of "translations_{lang}.json": pretty JSON, a string or null per slot.
std::string translations_json(const Translations& translations);

// Reads the text of "utterances.json": one array whose elements are objects
// with the keys "start", "end" and "text" (in any order, others ignored) or
// arrays [start, end, text].
Result<std::vector<Utterance>, JsonError> parse_utterances_json(std::string_view text);

// Reads the whole of a translations file: one array of strings and nulls.
Result<Translations, JsonError> read_translations_json(JsonReader& reader);

// Reads "utterances.json" or a translations file back; a read failure is the
// operating-system error, a malformed file the JSON reader's message with its
// position. The file is left as it is.
Result<std::vector<Utterance>> read_utterances_file(const std::filesystem::path& path);
Result<Translations> read_translations_file(const std::filesystem::path& path);

}  // namespace tovu::pipeline
