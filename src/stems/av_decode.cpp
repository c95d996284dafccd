#include "stems/av_decode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "stems/decoder_errors.h"
#include "stems/pcm.h"
#include "stems/sample_buffer.h"

namespace tovu::stems {
namespace {

constexpr int kIoBufferBytes = 1 << 16;
constexpr size_t kReserveSpare = 8192;
// The most sample frames one byte of a track plausibly carries (very low bit
// rates reach about 15). A stated length beyond that is not trusted for the
// up-front reservation: a damaged or hostile header could otherwise ask for
// more memory than exists.
constexpr uint64_t kMaxFramesPerByte = 16;

const char* demuxer_name(Container c) {
  switch (c) {
    case Container::kAdts:
      return "aac";
    case Container::kFlac:
      return "flac";
    case Container::kMp4:
      return "mov";
    case Container::kMpegLayer1:
    case Container::kMpegLayer2:
    case Container::kMpegLayer3:
      return "mp3";
    case Container::kOgg:
      return "ogg";
    case Container::kWav:
      break;
  }
  return "wav";
}

// How a whitelisted codec is decoded: by a named libavcodec decoder, or as PCM.
struct CodecRoute {
  const char* decoder = nullptr;
  std::optional<PcmKind> pcm;
};

constexpr const char* kMp3Decoder = "mp3float";

std::optional<CodecRoute> whitelisted(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_AAC:
      return CodecRoute{"aac", {}};
    case AV_CODEC_ID_ALAC:
      return CodecRoute{"alac", {}};
    case AV_CODEC_ID_FLAC:
      return CodecRoute{"flac", {}};
    case AV_CODEC_ID_MP3:
      return CodecRoute{kMp3Decoder, {}};
    case AV_CODEC_ID_VORBIS:
      return CodecRoute{"vorbis", {}};
    case AV_CODEC_ID_PCM_S32LE:
      return CodecRoute{nullptr, PcmKind::kS32Le};
    case AV_CODEC_ID_PCM_S32BE:
      return CodecRoute{nullptr, PcmKind::kS32Be};
    case AV_CODEC_ID_PCM_S24LE:
      return CodecRoute{nullptr, PcmKind::kS24Le};
    case AV_CODEC_ID_PCM_S24BE:
      return CodecRoute{nullptr, PcmKind::kS24Be};
    case AV_CODEC_ID_PCM_S16LE:
      return CodecRoute{nullptr, PcmKind::kS16Le};
    case AV_CODEC_ID_PCM_S16BE:
      return CodecRoute{nullptr, PcmKind::kS16Be};
    case AV_CODEC_ID_PCM_S8:
      return CodecRoute{nullptr, PcmKind::kS8};
    case AV_CODEC_ID_PCM_U32LE:
      return CodecRoute{nullptr, PcmKind::kU32Le};
    case AV_CODEC_ID_PCM_U32BE:
      return CodecRoute{nullptr, PcmKind::kU32Be};
    case AV_CODEC_ID_PCM_U24LE:
      return CodecRoute{nullptr, PcmKind::kU24Le};
    case AV_CODEC_ID_PCM_U24BE:
      return CodecRoute{nullptr, PcmKind::kU24Be};
    case AV_CODEC_ID_PCM_U16LE:
      return CodecRoute{nullptr, PcmKind::kU16Le};
    case AV_CODEC_ID_PCM_U16BE:
      return CodecRoute{nullptr, PcmKind::kU16Be};
    case AV_CODEC_ID_PCM_U8:
      return CodecRoute{nullptr, PcmKind::kU8};
    case AV_CODEC_ID_PCM_F32LE:
      return CodecRoute{nullptr, PcmKind::kF32Le};
    case AV_CODEC_ID_PCM_F32BE:
      return CodecRoute{nullptr, PcmKind::kF32Be};
    case AV_CODEC_ID_PCM_F64LE:
      return CodecRoute{nullptr, PcmKind::kF64Le};
    case AV_CODEC_ID_PCM_F64BE:
      return CodecRoute{nullptr, PcmKind::kF64Be};
    case AV_CODEC_ID_PCM_ALAW:
      return CodecRoute{nullptr, PcmKind::kALaw};
    case AV_CODEC_ID_PCM_MULAW:
      return CodecRoute{nullptr, PcmKind::kMuLaw};
    default:
      return std::nullopt;
  }
}

// Whether a packet of MPEG audio starts with a layer 3 frame header.
bool is_layer3_packet(const AVPacket& packet) {
  return packet.size < 2 || packet.data[0] != 0xFF || ((packet.data[1] >> 1) & 0x03) == 1;
}

// Clears the end trimming a demuxer attached to a packet.
void keep_end_padding(AVPacket& packet) {
  size_t size = 0;
  uint8_t* skip = av_packet_get_side_data(&packet, AV_PKT_DATA_SKIP_SAMPLES, &size);
  if (skip != nullptr && size >= 8) std::memset(skip + 4, 0, 4);
}

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// A libav failure in the decoder set's wording.
Error av_cause(int err) {
  if (err == AVERROR_INVALIDDATA) return malformed_stream(av_text(err));
  if (err == AVERROR_EOF) return Error("end of stream");
  if (err == AVERROR_PATCHWELCOME || err == AVERROR(ENOSYS))
    return unsupported_feature(av_text(err));
  if (err < 0 && -err < 4096) return Error(os_error_text(-err));
  return Error(av_text(err));
}

// Whether a decoder's failure means damaged data, which costs only the packet.
// The decoders report damage as AVERROR_INVALIDDATA and, on older code paths,
// as -1 or private header-parse codes; only these mean something else.
bool is_damaged_data(int err) {
  switch (err) {
    case AVERROR(ENOMEM):
    case AVERROR(EINVAL):
    case AVERROR(ENOSYS):
    case AVERROR(EAGAIN):
    case AVERROR_PATCHWELCOME:
    case AVERROR_BUG:
    case AVERROR_BUG2:
    case AVERROR_EXTERNAL:
    case AVERROR_EOF:
      return false;
    default:
      return err < 0;
  }
}

// The file as libav sees it: starting where the container starts.
struct FileSource {
  const MediaFile* file;
  uint64_t offset;
  uint64_t pos = 0;
};

int read_source(void* opaque, uint8_t* buf, int size) {
  auto* src = static_cast<FileSource*>(opaque);
  auto got = src->file->read_at(src->offset + src->pos, buf, static_cast<size_t>(size));
  if (!got) return AVERROR(got.error());
  if (*got == 0) return AVERROR_EOF;
  src->pos += *got;
  return static_cast<int>(*got);
}

int64_t seek_source(void* opaque, int64_t pos, int whence) {
  auto* src = static_cast<FileSource*>(opaque);
  int64_t length = static_cast<int64_t>(src->file->size() - src->offset);
  int64_t target;
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return length;
    case SEEK_SET:
      target = pos;
      break;
    case SEEK_CUR:
      target = static_cast<int64_t>(src->pos) + pos;
      break;
    case SEEK_END:
      target = length + pos;
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (target < 0) return AVERROR(EINVAL);
  src->pos = static_cast<uint64_t>(target);
  return target;
}

struct IoDeleter {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FormatDeleter {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// The decoder set writes no log of its own.
void silence_libav_log() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// Appends samples stored in the machine's own layout as type T.
template <typename T, typename Convert>
void append_native(StereoAudio& out, size_t frames, const unsigned char* left,
                   const unsigned char* right, size_t stride, Convert convert) {
  append_frames(out, frames, left, right, stride, [convert](const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return convert(v);
  });
}

Status<> append_frame(const AVFrame& frame, uint32_t rate, StereoAudio& out) {
  int channels = frame.ch_layout.nb_channels;
  if (channels <= 0 || frame.nb_samples <= 0) return {};
  auto format = static_cast<AVSampleFormat>(frame.format);
  AVSampleFormat packed = av_get_packed_sample_fmt(format);
  size_t bytes = static_cast<size_t>(av_get_bytes_per_sample(packed));
  const unsigned char* left = frame.extended_data[0];
  const unsigned char* right;
  size_t stride;
  if (av_sample_fmt_is_planar(format)) {
    right = frame.extended_data[channels >= 2 ? 1 : 0];
    stride = bytes;
  } else {
    right = left + (channels >= 2 ? bytes : 0);
    stride = bytes * static_cast<size_t>(channels);
  }
  auto n = static_cast<size_t>(frame.nb_samples);
  switch (packed) {
    case AV_SAMPLE_FMT_U8:
      append_native<uint8_t>(out, n, left, right, stride, from_u8);
      return {};
    case AV_SAMPLE_FMT_S16:
      append_native<int16_t>(out, n, left, right, stride, from_s16);
      return {};
    case AV_SAMPLE_FMT_S32:
      append_native<int32_t>(out, n, left, right, stride, from_s32);
      return {};
    case AV_SAMPLE_FMT_FLT:
      append_native<float>(out, n, left, right, stride, [](float v) { return v; });
      return {};
    case AV_SAMPLE_FMT_DBL:
      append_native<double>(out, n, left, right, stride,
                            [](double v) { return static_cast<float>(v); });
      return {};
    default:
      return unsupported_sample_format(rate, channels);
  }
}

}  // namespace

Result<uint32_t> decode_container(const MediaFile& file, const ProbedContainer& probed,
                                  StereoAudio& out) {
  silence_libav_log();
  FileSource source{&file, probed.offset};
  auto* io_buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
  std::unique_ptr<AVIOContext, IoDeleter> io(
      avio_alloc_context(io_buffer, kIoBufferBytes, 0, &source, read_source, nullptr, seek_source));
  AVFormatContext* raw = avformat_alloc_context();
  raw->pb = io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  const AVInputFormat* demuxer = av_find_input_format(demuxer_name(probed.container));
  int r = avformat_open_input(&raw, "", demuxer, nullptr);
  if (r < 0) return error_with_context("unrecognized audio format", av_cause(r));
  std::unique_ptr<AVFormatContext, FormatDeleter> format(raw);

  // The first track whose codec the reader could name; other kinds of track
  // (video, subtitles, data) carry no audio codec.
  AVStream* track = nullptr;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    AVStream* s = format->streams[i];
    if (!track && s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO &&
        s->codecpar->codec_id != AV_CODEC_ID_NONE) {
      track = s;
    } else {
      s->discard = AVDISCARD_ALL;
    }
  }
  if (!track) return error_from_message("no decodable audio track");
  // Raw streams (ADTS) state their rate in the frames, not in a header.
  if (track->codecpar->sample_rate <= 0 && avformat_find_stream_info(format.get(), nullptr) < 0) {
    return error_from_message("unknown sample rate");
  }
  if (track->codecpar->sample_rate <= 0) return error_from_message("unknown sample rate");
  auto rate = static_cast<uint32_t>(track->codecpar->sample_rate);

  auto route = whitelisted(track->codecpar->codec_id);
  const AVCodec* codec =
      route && route->decoder ? avcodec_find_decoder_by_name(route->decoder) : nullptr;
  if (!route || (route->decoder && !codec)) {
    return error_with_context("unsupported codec", unsupported_feature(kNoCodecDecoder));
  }
  int pcm_channels = track->codecpar->ch_layout.nb_channels;
  std::unique_ptr<AVCodecContext, CodecDeleter> decoder;
  if (codec) {
    decoder.reset(avcodec_alloc_context3(codec));
    r = avcodec_parameters_to_context(decoder.get(), track->codecpar);
    if (r >= 0) {
      decoder->pkt_timebase = track->time_base;
      decoder->thread_count = 1;
      r = avcodec_open2(decoder.get(), codec, nullptr);
    }
    if (r < 0) return error_with_context("unsupported codec", av_cause(r));
  } else if (pcm_channels <= 0) {
    return error_with_context("unsupported codec", malformed_stream("no channels"));
  }

  // MP4 edit lists and Ogg granule positions state the track's exact length;
  // libav trims neither end padding exactly, so the decode is cut to that
  // length instead (Vorbis's own end trimming is switched off for it).
  int64_t declared = -1;
  if ((probed.container == Container::kMp4 || probed.container == Container::kOgg) &&
      track->duration != AV_NOPTS_VALUE && track->duration > 0) {
    declared =
        av_rescale_q(track->duration, track->time_base, AVRational{1, static_cast<int>(rate)});
  }
  const size_t start_length = out.left.size();
  // Room for the whole track up front when the container states its length
  // (not when it is guessed from the bit rate), with a frame or two to spare.
  if (track->duration != AV_NOPTS_VALUE && track->duration > 0 &&
      format->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
    int64_t stated =
        av_rescale_q(track->duration, track->time_base, AVRational{1, static_cast<int>(rate)});
    if (stated > 0) {
      auto expected = static_cast<size_t>(std::min(
          static_cast<uint64_t>(stated), (file.size() - probed.offset) * kMaxFramesPerByte));
      reserve_samples(out.left, start_length + expected + kReserveSpare);
      reserve_samples(out.right, start_length + expected + kReserveSpare);
    }
  }

  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  // Takes every frame the decoder has ready; malformed ones are skipped.
  auto drain = [&]() -> Status<> {
    for (;;) {
      int got = avcodec_receive_frame(decoder.get(), frame.get());
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return {};
      if (is_damaged_data(got)) continue;
      if (got < 0) return error_with_context("decoding audio", av_cause(got));
      Status<> appended = append_frame(*frame, rate, out);
      av_frame_unref(frame.get());
      if (!appended) return appended;
    }
  };
  auto send = [&](const AVPacket* p) -> Status<> {
    for (;;) {
      int sent = avcodec_send_packet(decoder.get(), p);
      if (sent == AVERROR(EAGAIN)) {
        TOVU_TRY(drain());
        continue;
      }
      if (sent < 0 && !is_damaged_data(sent) && sent != AVERROR_EOF) {
        return error_with_context("decoding audio", av_cause(sent));
      }
      return drain();
    }
  };

  bool first_packet = true;
  for (;;) {
    r = av_read_frame(format.get(), packet.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) return error_with_context("reading audio packet", av_cause(r));
    Status<> done;
    bool ours = packet->stream_index == track->index;
    if (ours && first_packet && route->decoder == kMp3Decoder && !is_layer3_packet(*packet)) {
      // MP4 names MPEG-1 audio of every layer alike; only layer 3 is decoded.
      done = error_with_context("unsupported codec", unsupported_feature(kNoCodecDecoder));
    } else if (ours) {
      first_packet = false;
      if (declared >= 0) keep_end_padding(*packet);
      done = decoder ? send(packet.get())
                     : append_pcm(*route->pcm, packet->data, static_cast<size_t>(packet->size),
                                  pcm_channels, rate, out);
    }
    av_packet_unref(packet.get());
    if (!done) return std::move(done).error();
  }
  if (decoder) TOVU_TRY(send(nullptr));
  if (declared >= 0 && out.left.size() - start_length > static_cast<uint64_t>(declared)) {
    out.left.resize(start_length + static_cast<size_t>(declared));
    out.right.resize(start_length + static_cast<size_t>(declared));
  }
  return rate;
}

}  // namespace tovu::stems
