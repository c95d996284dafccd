/*
 * Opens the file, probes its content, sends WAV to decode_wav and other containers to
 * decode_container, then brings both channels to the stems rate; a failing step ends the call with
 * its error.
 */
#include "stems/decode_audio.h"

#include "common/text.h"
#include "stems/av_decode.h"
#include "stems/content_probe.h"
#include "stems/media_file.h"
#include "stems/resampler.h"
#include "stems/wav_reader.h"

namespace tovu::stems {

Result<StereoAudio> decode_audio_file(const std::filesystem::path& path) {
  std::string shown = utf8_lossy(path.string());
  auto file = MediaFile::open(path);
  if (!file)
    return error_with_context(fmt::format("opening {}", shown), wrap_io_error(file.error()));
  TOVU_ASSIGN(ProbedContainer probed, probe_container(*file));

  StereoAudio audio;
  uint32_t rate;
  if (probed.container == Container::kWav) {
    TOVU_ASSIGN(rate, decode_wav(*file, probed.offset, audio));
  } else {
    TOVU_ASSIGN(rate, decode_container(*file, probed, audio));
  }
  // Checked ahead of the rate, so an empty decode fails the same way whether or not resampling
  // would follow.
  if (audio.left.empty()) return error_from_format("no audio decoded from {}", shown);
  if (rate == kStemsSampleRate) return audio;

  TOVU_ASSIGN(audio.left, resample_channel(audio.left, rate));
  TOVU_ASSIGN(audio.right, resample_channel(audio.right, rate));
  return audio;
}

}  // namespace tovu::stems
