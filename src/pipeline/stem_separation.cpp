#include "pipeline/stem_separation.h"

#include "stems/decode_audio.h"
#include "stems/separator.h"

namespace tovu::pipeline {

Result<std::optional<std::vector<SeparatedStem>>> OnnxStemSeparation::separate(
    const std::filesystem::path& audio, const std::filesystem::path& model, ProgressFn& progress) {
  TOVU_ASSIGN(stems::StereoAudio decoded, stems::decode_audio_file(audio));
  TOVU_ASSIGN(stems::Separator separator, stems::open_separator({model}, false));
  auto forward = [&progress](int stage, double fraction) {
    return progress(static_cast<Stage>(stage), static_cast<float>(fraction));
  };
  TOVU_ASSIGN(auto separated, stems::separate_stems(separator, decoded, forward));
  if (!separated) return std::optional<std::vector<SeparatedStem>>();
  std::vector<SeparatedStem> out;
  out.reserve(separated->size());
  for (auto& stem : *separated) {
    out.push_back({std::string(stem.name), std::move(stem.left), std::move(stem.right)});
  }
  return std::optional(std::move(out));
}

}  // namespace tovu::pipeline
