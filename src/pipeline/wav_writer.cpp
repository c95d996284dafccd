/*
 * Encodes float samples as 16-bit PCM and writes them out as WAV. The mono and stereo functions
 * both go through write_wav16, which cuts the channels to a common length and then runs a
 * WavStreamWriter through create, write and commit. The writer keeps header and samples in one
 * byte buffer that it empties into an AtomicFile whenever 64 KiB have gathered, so memory use does
 * not grow with the track.
 */
#include "pipeline/wav_writer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace tovu::pipeline {

namespace {

// WAV fields are little-endian; shifting gives that order on any host. 44100 is 0xAC44 and goes
// out as 44 AC.
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xFFFF));
  put16(out, static_cast<uint16_t>(v >> 16));
}

constexpr size_t kFlushBytes = 1 << 16;

Status<> write_wav16(const std::filesystem::path& path, uint32_t sample_rate,
                     std::span<const std::span<const float>> channels) {
  // The shortest channel sets the length, so the tail of a longer one is left out.
  size_t frames = channels.empty() ? 0 : channels.front().size();
  for (auto channel : channels) frames = std::min(frames, channel.size());
  // Room for two channels, the most the callers here pass.
  std::span<const float> cut[2];
  for (size_t c = 0; c < channels.size(); ++c) cut[c] = channels[c].first(frames);
  TOVU_ASSIGN(
      WavStreamWriter writer,
      WavStreamWriter::create(path, sample_rate, static_cast<uint16_t>(channels.size()), frames));
  TOVU_TRY(writer.write(std::span(cut, channels.size())));
  return writer.commit();
}

}  // namespace

int16_t pcm16_from_float(float sample) {
  // NaN must be caught first: clamp lets it through, and converting it to an integer is undefined.
  if (std::isnan(sample)) return 0;
  float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
  return static_cast<int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

Status<> write_wav_mono16(const std::filesystem::path& path, uint32_t sample_rate,
                          std::span<const float> samples) {
  std::span<const float> channels[] = {samples};
  return write_wav16(path, sample_rate, channels);
}

Status<> write_wav_stereo16(const std::filesystem::path& path, const audio::StereoBuffer& buffer) {
  std::span<const float> channels[] = {buffer.left, buffer.right};
  return write_wav16(path, buffer.sample_rate, channels);
}

Result<WavStreamWriter> WavStreamWriter::create(const std::filesystem::path& path,
                                                uint32_t sample_rate, uint16_t channels,
                                                uint64_t frames) {
  const uint32_t block_align = uint32_t{channels} * 2;
  // The RIFF size field must hold the data length plus the 36 header bytes after it.
  if (frames > (UINT32_MAX - 36) / block_align) return wrap_io_error(EFBIG);
  // The check above keeps this in 32 bits. Mono allows 2147483629 frames, which is 4294967258
  // bytes, and adding 36 still fits.
  const auto data_bytes = static_cast<uint32_t>(frames * block_align);

  std::string out;
  // Flushing is checked after each whole frame, so the buffer can pass the limit by less than one
  // frame and needs no regrowth.
  out.reserve(kFlushBytes + block_align);
  out += "RIFF";
  put32(out, data_bytes + 36);
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);
  put16(out, channels);
  put32(out, sample_rate);
  put32(out, sample_rate * block_align);
  put16(out, static_cast<uint16_t>(block_align));
  put16(out, 16);
  out += "data";
  put32(out, data_bytes);

  TOVU_ASSIGN(AtomicFile file, AtomicFile::create(path));
  return WavStreamWriter(std::move(file), std::move(out), channels, frames);
}

Status<> WavStreamWriter::write(std::span<const std::span<const float>> channels) {
  const size_t frames = channels.empty() ? 0 : channels.front().size();
  if (channels.size() != channels_ || frames > frames_left_) return wrap_io_error(EINVAL);
  for (size_t k = 0; k < frames; ++k) {
    for (auto channel : channels) put16(out_, static_cast<uint16_t>(pcm16_from_float(channel[k])));
    if (out_.size() >= kFlushBytes) {
      TOVU_TRY(file_.write(out_));
      out_.clear();
    }
  }
  // Reached only if each flush succeeded. After a failed one the count stays above zero, so
  // commit() refuses the file.
  frames_left_ -= frames;
  return {};
}

Status<> WavStreamWriter::commit() {
  if (frames_left_ != 0) return wrap_io_error(EINVAL);
  // Writes what the last flush left; in a short file that is everything, header included.
  TOVU_TRY(file_.write(out_));
  out_.clear();
  return file_.commit();
}

}  // namespace tovu::pipeline
