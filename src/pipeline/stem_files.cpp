/*
 * Routes separated stems into two WAV files, mixing all but the vocals into one background.
 * begin() must come first, since it records the stem positions and opens the writers that write()
 * and commit() use. Each block must list its stems in the order of the names given to begin().
 */
#include "pipeline/stem_files.h"

#include <algorithm>

namespace tovu::pipeline {

Status<> StemFiles::begin(const std::vector<std::string_view>& names, size_t frames) {
  for (size_t k = 0; k < names.size(); ++k) {
    if (names[k] == "vocals") {
      vocals_at_ = k;
    } else {
      others_.push_back(k);
    }
  }
  // Checked before a writer is created, so this failure leaves no part file behind.
  if (others_.empty()) return error_from_message("no non-vocal stems");
  if (vocals_at_) {
    TOVU_ASSIGN(WavStreamWriter vocals,
                WavStreamWriter::create(vocals_path_, sample_rate_, 2, frames));
    vocals_.emplace(std::move(vocals));
  }
  TOVU_ASSIGN(WavStreamWriter background,
              WavStreamWriter::create(background_path_, sample_rate_, 2, frames));
  background_.emplace(std::move(background));
  return {};
}

Status<> StemFiles::write(std::span<const StemBlock> block) {
  if (vocals_) {
    const StemBlock& v = block[*vocals_at_];
    std::span<const float> channels[] = {v.left, v.right};
    TOVU_TRY(vocals_->write(channels));
  }
  // The first background stem is copied and the others are added to it, so the buffers need no
  // zeroing and are reused between blocks.
  const StemBlock& first = block[others_.front()];
  left_.assign(first.left.begin(), first.left.end());
  right_.assign(first.right.begin(), first.right.end());
  for (size_t j = 1; j < others_.size(); ++j) {
    const StemBlock& stem = block[others_[j]];
    for (size_t i = 0; i < left_.size(); ++i) left_[i] += stem.left[i];
    for (size_t i = 0; i < right_.size(); ++i) right_[i] += stem.right[i];
  }
  std::span<const float> channels[] = {left_, right_};
  return background_->write(channels);
}

Status<> StemFiles::commit() {
  if (vocals_) TOVU_TRY(vocals_->commit());
  return background_->commit();
}

}  // namespace tovu::pipeline
