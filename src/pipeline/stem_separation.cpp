/*
 * Connects the stem model to a sink: it opens the audio and the model, announces the stem names
 * and frame count, then streams blocks through. If either fails to open, the sink is never called.
 */
#include "pipeline/stem_separation.h"

#include "stems/stem_stream.h"

namespace tovu::pipeline {

Result<bool> OnnxStemSeparation::separate(const std::filesystem::path& audio,
                                          const std::filesystem::path& model, ProgressFn& progress,
                                          StemSink& sink) {
  TOVU_ASSIGN(stems::StereoBlocks blocks, stems::StereoBlocks::open(audio));
  TOVU_ASSIGN(stems::Separator separator, stems::open_separator({model}, false));
  TOVU_TRY(sink.begin(separator.stem_names, blocks.frames()));
  auto forward = [&progress](int stage, double fraction) {
    return progress(static_cast<Stage>(stage), static_cast<float>(fraction));
  };
  std::vector<StemBlock> block;
  auto write = [&](std::span<const stems::StemSamples> stems) {
    // The vector is reused between calls. Without clear(), stems of earlier blocks would stay in
    // front and the sink's indexes would pick old audio.
    block.clear();
    for (const auto& stem : stems) block.push_back({stem.left, stem.right});
    return sink.write(block);
  };
  return stems::stream_stems(separator, blocks, forward, write);
}

}  // namespace tovu::pipeline
