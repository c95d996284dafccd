/*
 * Serves a track front to back from one of two sources chosen on opening: the WAV file itself when
 * its rate is already 44100 Hz, or samples decoded whole beforehand. Reads share one position, so
 * each block starts where the last successful one ended.
 */
#include "stems/stereo_blocks.h"

#include <algorithm>

#include "common/text.h"
#include "stems/content_probe.h"
#include "stems/decode_audio.h"

namespace tovu::stems {

Result<StereoBlocks> StereoBlocks::open(const std::filesystem::path& path) {
  std::string shown = utf8_lossy(path.string());
  auto file = MediaFile::open(path);
  if (!file)
    return error_with_context(fmt::format("opening {}", shown), wrap_io_error(file.error()));
  TOVU_ASSIGN(ProbedContainer probed, probe_container(*file));
  if (probed.container == Container::kWav) {
    TOVU_ASSIGN(WavLayout layout, read_wav_layout(*file, probed.offset));
    if (layout.rate == kStemsSampleRate) {
      const size_t frames = layout.frames();
      if (frames == 0) return error_from_format("no audio decoded from {}", shown);
      return StereoBlocks(FromFile{std::move(*file), layout}, {}, frames);
    }
  }
  // Reached for other containers and for WAV files at another rate; their samples stay in memory
  // for the object's lifetime.
  TOVU_ASSIGN(StereoAudio whole, decode_audio_file(path));
  const size_t frames = whole.left.size();
  return StereoBlocks(std::nullopt, std::move(whole), frames);
}

Status<> StereoBlocks::read(size_t count, StereoAudio& out) {
  // The position never passes the frame count, so the subtraction cannot wrap; at the end of the
  // track the count becomes 0 and the read succeeds with empty channels.
  count = std::min(count, frames_ - next_);
  out.left.clear();
  out.right.clear();
  if (from_file_) {
    TOVU_ASSIGN(uint64_t got,
                append_wav_frames(from_file_->file, from_file_->layout, next_, count, out));
    // The length was promised from the header: a file cut short meanwhile is no track.
    if (got < count) return error_with_context("reading audio packet", Error("end of stream"));
  } else {
    const auto from = whole_.left.begin() + static_cast<ptrdiff_t>(next_);
    out.left.assign(from, from + static_cast<ptrdiff_t>(count));
    const auto right = whole_.right.begin() + static_cast<ptrdiff_t>(next_);
    out.right.assign(right, right + static_cast<ptrdiff_t>(count));
  }
  // Moved only on success, so a failed read leaves the position where it was.
  next_ += count;
  return {};
}

}  // namespace tovu::stems
