#include "stems/content_probe.h"

#include <cstring>
#include <optional>

#include "stems/decoder_errors.h"
#include "stems/forward_reader.h"

namespace tovu::stems {
namespace {

// How far past its start (or past the last skipped tag) the probe looks.
constexpr uint64_t kScanLimit = 1 << 20;
// The longest header any check below reads.
constexpr size_t kLongestMarker = 12;

bool is_adts_header(const unsigned char* p) {
  if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return false;
  unsigned rate_index = (p[2] >> 2) & 0x0F;
  unsigned frame_length = ((p[3] & 0x03u) << 11) | (p[4] << 3) | (p[5] >> 5);
  return rate_index < 13 && frame_length >= 7;
}

// The MPEG audio layer (1 to 3) of a plausible frame header at p, or 0.
int mpeg_audio_layer(const unsigned char* p) {
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return 0;
  unsigned version = (p[1] >> 3) & 0x03;
  unsigned layer_bits = (p[1] >> 1) & 0x03;
  unsigned bitrate_index = p[2] >> 4;
  unsigned rate_index = (p[2] >> 2) & 0x03;
  if (version == 1 || layer_bits == 0 || bitrate_index == 15 || rate_index == 3) return 0;
  return 4 - static_cast<int>(layer_bits);
}

std::optional<Container> container_at(const unsigned char* p) {
  if (is_adts_header(p)) return Container::kAdts;
  if (std::memcmp(p, "fLaC", 4) == 0) return Container::kFlac;
  uint32_t box_size = (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
  if (std::memcmp(p + 4, "ftyp", 4) == 0 && (box_size == 1 || box_size >= 8))
    return Container::kMp4;
  switch (mpeg_audio_layer(p)) {
    case 1:
      return Container::kMpegLayer1;
    case 2:
      return Container::kMpegLayer2;
    case 3:
      return Container::kMpegLayer3;
    default:
      break;
  }
  if (std::memcmp(p, "RIFF", 4) == 0 && std::memcmp(p + 8, "WAVE", 4) == 0) return Container::kWav;
  if (std::memcmp(p, "OggS", 4) == 0 && p[4] == 0) return Container::kOgg;
  return std::nullopt;
}

// The whole length of a well-formed ID3v2 tag at p, or 0.
uint64_t id3v2_tag_length(const unsigned char* p) {
  if (std::memcmp(p, "ID3", 3) != 0 || p[3] == 0xFF || p[4] == 0xFF) return 0;
  if ((p[6] | p[7] | p[8] | p[9]) & 0x80) return 0;
  uint64_t body = (uint64_t{p[6]} << 21) | (p[7] << 14) | (p[8] << 7) | p[9];
  bool footer = (p[5] & 0x10) != 0;
  return 10 + body + (footer ? 10 : 0);
}

Error no_format_reader() {
  return error_with_context("unrecognized audio format", unsupported_feature(kNoFormatReader));
}

}  // namespace

Result<ProbedContainer> probe_container(const MediaFile& file) {
  ForwardReader reader(file);
  // The scan limit counts from the file's start or from the end of the last
  // skipped tag.
  uint64_t base = 0;
  for (uint64_t pos = 0; pos < base + kScanLimit; ++pos) {
    auto bytes = reader.at(pos, kLongestMarker);
    if (!bytes) return no_format_reader();
    // Only positions where the longest header fits whole: no stream worth
    // decoding is shorter than that.
    if (bytes->size() < kLongestMarker) break;
    if (uint64_t tag = id3v2_tag_length(bytes->data()); tag != 0) {
      base = pos + tag;
      pos = base - 1;
      continue;
    }
    if (auto c = container_at(bytes->data())) return ProbedContainer{*c, pos};
  }
  return no_format_reader();
}

}  // namespace tovu::stems
