/*
 * Feeds ffmpeg log text to parse_media_report and checks the report built from it, so no media
 * file or ffmpeg run is needed. One log has four input streams, one fails to open and one has no
 * audio. The second argument is the input's name as it stands in the log.
 */
#include "pipeline/media_report.h"

#include <gtest/gtest.h>

namespace tovu::pipeline {
namespace {

// What ffmpeg 5.1 writes for a Matroska file whose second sound track is the
// default one, noise from a decoder in between.
constexpr std::string_view kTwoTracks = R"(Input #0, matroska,webm, from 'two.mkv':
  Metadata:
    title           : The whole film
  Duration: 00:00:01.06, start: 0.000000, bitrate: 50 kb/s
  Stream #0:0: Video: h264 (High 4:4:4 Predictive), yuv444p(tv, progressive), 64x48
    Metadata:
      ENCODER         : Lavc59.37.100 libx264
[aac @ 0x55d0c1a2] Input buffer exhausted before END element found
  Stream #0:1(fre): Audio: aac (LC), 44100 Hz, stereo, fltp
  Stream #0:2[0x3](eng): Audio: aac (LC), 16000 Hz, mono, fltp (default)
    Metadata:
      title           : Director's comments
      DURATION        : 00:00:01.064000000
  Stream #0:3(und): Subtitle: subrip
Stream mapping:
  Stream #0:2 -> #0:0 (aac (native) -> pcm_s16le (native))
Output #0, null, to 'pipe:':
  Stream #0:0(eng): Audio: pcm_s16le, 16000 Hz, mono, s16, 256 kb/s (default)
)";

TEST(MediaReport, StreamsAndTheSoundTrackTaken) {
  const MediaReport report = parse_media_report(kTwoTracks, "two.mkv");
  EXPECT_TRUE(report.readable);
  // The mapping and Output lines also hold "Stream #0:", yet must not add a fifth entry; ASSERT
  // stops here because the indexing below needs all four.
  ASSERT_EQ(report.streams.size(), 4u);
  const MediaStream& video = report.streams[0];
  EXPECT_EQ(video.index, 0);
  EXPECT_EQ(video.kind, "Video");
  EXPECT_EQ(video.codec, "h264");
  EXPECT_EQ(video.title, "");  // the file's own title is no stream's
  const MediaStream& commentary = report.streams[2];
  EXPECT_EQ(commentary.index, 2);
  EXPECT_EQ(commentary.kind, "Audio");
  // The language is still found with "[0x3]" standing between the stream number and "(eng)".
  EXPECT_EQ(commentary.language, "eng");
  EXPECT_EQ(commentary.title, "Director's comments");
  EXPECT_EQ(report.streams[1].language, "fre");
  EXPECT_EQ(report.streams[3].language, "");  // "und"
  EXPECT_EQ(report.of_kind("Audio").size(), 2u);
  // Here the "(default)" mark and the mapping line "#0:2 -> #0:0" agree on stream 2, not the first
  // audio stream.
  EXPECT_EQ(report.sound_stream, 2);
}

TEST(MediaReport, WhatIsNoMediaOrHasNoSound) {
  const MediaReport text_file = parse_media_report(
      "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x5592] moov atom not found\n"
      "./-talk.mp4: Invalid data found when processing input\n",
      "./-talk.mp4");
  EXPECT_FALSE(text_file.readable);
  // The reason comes from the line that starts with the input's name, without that prefix, not
  // from the bracketed line before it.
  EXPECT_EQ(text_file.reason, "Invalid data found when processing input");

  // An Input section makes the file readable even though ffmpeg ends with a complaint about the
  // empty output.
  const MediaReport silent = parse_media_report(
      "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'silent.mp4':\n"
      "  Stream #0:0[0x1](und): Video: h264 (avc1 / 0x31637661), yuv444p, 64x48 (default)\n"
      "Output #0, null, to 'pipe:':\n"
      "Output file #0 does not contain any stream\n",
      "silent.mp4");
  EXPECT_TRUE(silent.readable);
  EXPECT_EQ(silent.of_kind("Video").size(), 1u);
  EXPECT_TRUE(silent.of_kind("Audio").empty());
  // Zero could not stand for "no sound", since it is a valid stream index, here the video's.
  EXPECT_EQ(silent.sound_stream, std::nullopt);
}

}  // namespace
}  // namespace tovu::pipeline
