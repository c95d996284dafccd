#include "pipeline/wav_writer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>

#include "common/atomic_file.h"

namespace tovu::pipeline {

namespace {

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
  size_t frames = channels.empty() ? 0 : channels.front().size();
  for (auto channel : channels) frames = std::min(frames, channel.size());
  const uint32_t block_align = static_cast<uint32_t>(channels.size()) * 2;
  const uint64_t data_bytes = static_cast<uint64_t>(frames) * block_align;
  // The RIFF size field must hold the data length plus the 36 header bytes after it.
  if (data_bytes > UINT32_MAX - 36) return wrap_io_error(EFBIG);

  std::string out;
  out.reserve(kFlushBytes + block_align);
  out += "RIFF";
  put32(out, static_cast<uint32_t>(data_bytes + 36));
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);
  put16(out, static_cast<uint16_t>(channels.size()));
  put32(out, sample_rate);
  put32(out, sample_rate * block_align);
  put16(out, static_cast<uint16_t>(block_align));
  put16(out, 16);
  out += "data";
  put32(out, static_cast<uint32_t>(data_bytes));

  TOVU_ASSIGN(AtomicFile file, AtomicFile::create(path));
  for (size_t k = 0; k < frames; ++k) {
    for (auto channel : channels) put16(out, static_cast<uint16_t>(pcm16_from_float(channel[k])));
    if (out.size() >= kFlushBytes) {
      TOVU_TRY(file.write(out));
      out.clear();
    }
  }
  TOVU_TRY(file.write(out));
  return file.commit();
}

}  // namespace

int16_t pcm16_from_float(float sample) {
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

}  // namespace tovu::pipeline
