/*
 * Maps a stage to its display text by using the enum value as a table index, so the table must
 * follow the enum's order; values beyond the table give "?".
 */
#include "pipeline/stage_names.h"

#include <array>

namespace tovu::pipeline {

std::string_view stage_name(Stage stage) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "Demux", "Separate", "Transcribe", "Translate", "Synthesize", "Mix", "Remux"};
  auto index = static_cast<size_t>(stage);
  return index < kNames.size() ? kNames[index] : std::string_view("?");
}

}  // namespace tovu::pipeline
