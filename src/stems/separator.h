#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "stems/separation_session.h"
#include "stems/stage_progress.h"
#include "stems/stereo_audio.h"

namespace tovu::stems {

inline constexpr std::array<std::string_view, 4> kStemNames4 = {"drums", "bass", "other", "vocals"};
inline constexpr std::array<std::string_view, 6> kStemNames6 = {"drums",  "bass",   "other",
                                                                "vocals", "guitar", "piano"};

// What a separation runs: one model that yields every stem, or a bag of models
// where model i supplies stem i only. The names follow the stem axis of the
// models' output.
struct Separator {
  std::vector<SeparationSession> sessions;
  std::vector<std::string_view> stem_names;
};

// One separated source at 44100 Hz, as long as the input.
struct Stem {
  std::vector<float> left;
  std::vector<float> right;
  std::string_view name;
};

// Loads every model file in order (the first failure ends it), requires one
// file or a bag of four, and names the stems from the size of the first
// model's "stems" output along its stem axis: 4 or 6 stems (4 when the model
// does not say).
Result<Separator> open_separator(const std::vector<std::filesystem::path>& paths, bool gpu);

// Runs the separator over the audio in overlapping segments with a linear
// cross-fade and returns one stem per name, in name order. Before each
// network run `progress` gets the separation stage and the fraction of runs
// done; after the last it gets 1.0 and its answer is ignored. No stems (and no
// error) when `progress` asked to stop.
Result<std::optional<std::vector<Stem>>> separate_stems(const Separator& separator,
                                                        const StereoAudio& audio,
                                                        StageProgress progress);

}  // namespace tovu::stems
