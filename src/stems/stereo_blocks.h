#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "common/error.h"
#include "stems/media_file.h"
#include "stems/stereo_audio.h"
#include "stems/wav_reader.h"

namespace tovu::stems {

// The sound decode_audio_file gives for a file, read front to back a block at
// a time. A 44100 Hz WAV file (what the pipeline separates) is read from disk
// as the blocks are asked for, so a track of any length costs one block of
// memory; any other file is decoded whole on opening.
class StereoBlocks {
 public:
  // Fails as decode_audio_file does for a file it cannot decode or that holds
  // no samples.
  static Result<StereoBlocks> open(const std::filesystem::path& path);

  // Frames in the whole track.
  size_t frames() const { return frames_; }

  // Replaces `out` with the next `count` frames (fewer at the end).
  Status<> read(size_t count, StereoAudio& out);

 private:
  struct FromFile {
    MediaFile file;
    WavLayout layout;
  };
  StereoBlocks(std::optional<FromFile> from_file, StereoAudio whole, size_t frames)
      : from_file_(std::move(from_file)), whole_(std::move(whole)), frames_(frames) {}

  std::optional<FromFile> from_file_;
  StereoAudio whole_;
  size_t frames_;
  size_t next_ = 0;
};

}  // namespace tovu::stems
