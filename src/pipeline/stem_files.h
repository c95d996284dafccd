#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "pipeline/engines.h"
#include "pipeline/wav_writer.h"

namespace tovu::pipeline {

// Writes the separated vocals and the background (the sum of every other
// stem, in stem order) as 16-bit WAV files while the stems arrive. Neither
// file exists under its own name until commit(); dropped uncommitted, both
// part files are removed.
class StemFiles final : public StemSink {
 public:
  StemFiles(std::filesystem::path vocals, std::filesystem::path background, uint32_t sample_rate)
      : vocals_path_(std::move(vocals)),
        background_path_(std::move(background)),
        sample_rate_(sample_rate) {}

  Status<> begin(const std::vector<std::string_view>& names, size_t frames) override;
  Status<> write(std::span<const StemBlock> block) override;
  // Puts the vocals, then the background, in place.
  Status<> commit();

 private:
  std::filesystem::path vocals_path_, background_path_;
  uint32_t sample_rate_;
  std::optional<size_t> vocals_at_;
  std::vector<size_t> others_;
  std::optional<WavStreamWriter> vocals_, background_;
  std::vector<float> left_, right_;
};

}  // namespace tovu::pipeline
