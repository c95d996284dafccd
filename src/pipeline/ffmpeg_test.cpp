#include "pipeline/ffmpeg.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "platform/process.h"
#include "testing/read_file.h"
#include "testing/temp_dir.h"

namespace tovu::pipeline {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
const fs::path kFfmpeg = "ffmpeg";

// A stand-in ffmpeg: a shell script that records its arguments and prints the
// given bytes to standard error before exiting with the given code.
fs::path fake_ffmpeg(const fs::path& dir, const std::string& stderr_bytes, int code) {
  // The bytes go through a file and `cat` so that quotes or invalid UTF-8 such as 0xFF reach
  // standard error without any shell quoting.
  fs::path data = dir / "stderr.bin";
  std::ofstream(data, std::ios::binary) << stderr_bytes;
  fs::path script = dir / "ffmpeg";
  // The unnamed stream closes at the end of the statement, so the script is complete and no longer
  // open for writing when it is run. One line per argument keeps "in put.mp4" recognisable as a
  // single argument.
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                        << (dir / "args.txt").string() << "'\ncat '" << data.string()
                        << "' >&2\nexit " << code << "\n";
  // A newly written file has no execute permission, and without it the script could not be
  // started.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST(Ffmpeg, FailureTextsFromItsStandardError) {
  testing::TempDir dir;
  std::string long_text(5000, 'x');
  struct Case {
    std::string stderr_bytes;
    std::string message;
  };
  // In the last case 1999 letters and the two-byte é make 2000 characters in 2001 bytes, so a cut
  // by bytes would split the é, while "zz" must fall away.
  Case cases[] = {
      {long_text, "ffmpeg failed: " + std::string(2000, 'x')},
      {"", "ffmpeg failed: "},
      {"bad \xFF byte\n", "ffmpeg failed: bad \xEF\xBF\xBD byte\n"},
      // The cut counts characters, not bytes.
      {std::string(1999, 'a') + "\xC3\xA9" + "zz",
       "ffmpeg failed: " + std::string(1999, 'a') + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    auto ff = fake_ffmpeg(dir.path(), c.stderr_bytes, 1);
    auto r = run_ffmpeg(ff, {"-i", "in"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), c.message);
  }
  // Text on standard error alone is no failure; the exit code decides.
  auto ok = run_ffmpeg(fake_ffmpeg(dir.path(), "noise", 0), {"a"});
  EXPECT_TRUE(ok);
}

TEST(Ffmpeg, WrappersPassTheirArgumentsExactly) {
  testing::TempDir dir;
  auto ff = fake_ffmpeg(dir.path(), "", 0);
  // Reads the record afresh at each call, as every wrapper run replaces it.
  auto args = [&] { return read_file(dir.path() / "args.txt"); };
  ASSERT_TRUE(extract_audio(ff, "in put.mp4", "out.wav", 44100, 2));
  EXPECT_EQ(args(), "-y\n-v\nerror\n-i\nin put.mp4\n-vn\n-ar\n44100\n-ac\n2\nout.wav\n");
  ASSERT_TRUE(change_tempo(ff, "a.wav", "b.wav", 1.2));
  EXPECT_EQ(args(), "-y\n-v\nerror\n-i\na.wav\n-filter:a\natempo=1.2000\nb.wav\n");
  // The ratio is written with four decimals, rounded: 1.23456 becomes 1.2346.
  ASSERT_TRUE(change_tempo(ff, "a.wav", "b.wav", 1.23456));
  EXPECT_NE(args().find("atempo=1.2346\n"), std::string::npos);
  ASSERT_TRUE(remux_video(ff, "v.mp4", "a.wav", "o.mp4"));
  // The "?" in "0:v?" makes the video stream optional, so an input without one is no error; "1:a"
  // takes the sound from the second input alone.
  EXPECT_EQ(
      args(),
      "-y\n-v\nerror\n-i\nv.mp4\n-i\na.wav\n-map\n0:v?\n-map\n1:a\n-c:v\ncopy\n-c:a\naac\no.mp4\n");

  // Names ffmpeg would take as an option or a protocol stay file names.
  ASSERT_TRUE(extract_audio(ff, "-i.mp4", "concat:a|b.wav", 16000, 1));
  EXPECT_EQ(args(), "-y\n-v\nerror\n-i\n./-i.mp4\n-vn\n-ar\n16000\n-ac\n1\n./concat:a|b.wav\n");
  // An absolute path starts with a slash, so neither its colon nor a dash in its last component
  // can be misread, and it passes unchanged.
  ASSERT_TRUE(change_tempo(ff, "/w/x:y.wav", "/w/-z.wav", 1.1));
  EXPECT_EQ(args(), "-y\n-v\nerror\n-i\n/w/x:y.wav\n-filter:a\natempo=1.1000\n/w/-z.wav\n");
}

TEST(Ffmpeg, RemuxAudioCodecFollowsTheContainer) {
  EXPECT_EQ(remux_audio_codec("x.webm"), "libopus");
  EXPECT_EQ(remux_audio_codec("x.MPG"), "mp2");
  EXPECT_EQ(remux_audio_codec("x.mpeg"), "mp2");
  for (const char* p : {"x.mp4", "x.mkv", "x.mov", "x.avi", "x.m4v", "x.wmv", "x.ts"})
    EXPECT_EQ(remux_audio_codec(p), "aac") << p;
}

TEST(Ffmpeg, AProgramThatCannotStartGivesTheSpawningContext) {
  auto r = run_ffmpeg("/nonexistent/ffmpeg", {});
  ASSERT_FALSE(r);
  // chain_text() includes the cause from the system, while plain_text() below gives the outermost
  // message only.
  EXPECT_EQ(r.error().chain_text(),
            "spawning /nonexistent/ffmpeg: No such file or directory (os error 2)");
  auto p = probe_duration("/nonexistent/ffmpeg", "x.mp4");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().plain_text(), "spawning /nonexistent/ffmpeg");
}

TEST(Ffmpeg, DurationLines) {
  struct Case {
    std::string text;
    std::optional<double> seconds;
  };
  // Pieces count from the left as hours, minutes and seconds: 01:02:03.5 is 3600 + 120 + 3.5 =
  // 3723.5, and a lone 5 is five hours. A piece that does not parse counts as zero, so "N/A" gives
  // 0.0 and not an empty result.
  Case cases[] = {
      {"Input #0\n  Duration: 00:01:23.45, start: 0.000000, bitrate: 128 kb/s\n", 83.45},
      {"Duration: 01:02:03.5\n", 3723.5},
      {"Duration: 5\n", 18000.0},
      {"Duration: N/A, start: 0.000000\n", 0.0},
      {"a\r\n  Duration: 00:00:02.00, x\r\nb\r\n", 2.0},
      {"Duration: 00:00:01.00\nDuration: 00:00:09.00\n", 1.0},
      {"duration: 00:00:01.00\n", std::nullopt},
      {"Duration: 00:00:01:30\n", 0.0},  // the third piece keeps the extra colon and fails to parse
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = parse_duration_line(c.text);
    ASSERT_EQ(d.has_value(), c.seconds.has_value()) << c.text;
    if (d) {
      EXPECT_DOUBLE_EQ(*d, *c.seconds) << c.text;
    }
  }
}

// The desktop program runs under the user's locale, whose decimal point may be
// a comma; ffmpeg's numbers always use a point.
TEST(Ffmpeg, DurationIgnoresTheLocalesDecimalPoint) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "comma") << "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\n"
                                         "grouping 3\nEND LC_NUMERIC\n";
  auto made =
      platform::run_process("localedef", {"-c", "-i", (dir.path() / "comma").string(), "-f",
                                          "ANSI_X3.4-1968", (dir.path() / "numeric").string()});
  // A run that ends with a non-zero exit code can still give a result, so the presence of the
  // built file is checked as well.
  if (!made || !fs::exists(dir.path() / "numeric" / "LC_NUMERIC"))
    GTEST_SKIP() << "localedef cannot build a test locale here";
  ::setenv("LOCPATH", dir.path().c_str(), 1);
  // LOCPATH is consulted while the locale is being loaded, so it needs to be set around this call
  // only.
  locale_t comma = ::newlocale(LC_NUMERIC_MASK, "numeric", locale_t{});
  ::unsetenv("LOCPATH");
  ASSERT_NE(comma, locale_t{});
  ::uselocale(comma);
  // The result is kept and checked after the locale is restored, because a failing ASSERT returns
  // at once and would leave later tests on this thread with the comma.
  auto d = parse_duration_line("  Duration: 00:01:23.45, start: 0.000000\n");
  ::uselocale(LC_GLOBAL_LOCALE);
  ::freelocale(comma);
  ASSERT_TRUE(d);
  EXPECT_DOUBLE_EQ(*d, 83.45);
}

TEST(Ffmpeg, NoDurationLineIsAnError) {
  testing::TempDir dir;
  // The script exits with 1, as ffmpeg does when it is given an input and no output. The error
  // must still be about the missing line, not about the exit code.
  auto r = probe_duration(fake_ffmpeg(dir.path(), "nothing here\n", 1), "/m/x.mp4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "no duration in ffmpeg output for /m/x.mp4");
}

TEST(Ffmpeg, VideoPaths) {
  for (const char* p : {"clip.MP4", "show.Ts", "/a/b.webm", "x.mpeg", "x.wmv", "x.m4v"})
    EXPECT_TRUE(is_video_path(p)) << p;
  // A leading dot starts a name, not an extension, so ".mp4" has none, and in "dir.mp4/file.wav"
  // only the last component counts.
  for (const char* p : {".mp4", "video.mpeg4", "name.", "noext", "movie.mp3", "dir.mp4/file.wav",
                        "/", "a/..", "x.m\xFF"})
    EXPECT_FALSE(is_video_path(p)) << p;
}

// Reads the format fields of a canonical WAV header.
void wav_format(const fs::path& p, uint32_t& rate, uint16_t& channels) {
  std::string b = read_file(p);
  size_t fmt = b.find("fmt ");
  // ASSERT leaves this helper only; the caller goes on with `rate` and `channels` unchanged, and
  // its own checks then fail on the zeros.
  ASSERT_NE(fmt, std::string::npos);
  // After the 4-byte tag come a 4-byte size and a 2-byte format code, which puts the channel count
  // at offset 10 and the rate at 12. Copying the raw bytes relies on a little-endian host.
  std::memcpy(&channels, b.data() + fmt + 10, 2);
  std::memcpy(&rate, b.data() + fmt + 12, 4);
}

TEST(FfmpegReal, ExtractTempoRemuxAndProbe) {
  testing::TempDir dir;
  fs::path video = dir.path() / "clip.mp4";
  ASSERT_TRUE(run_ffmpeg(kFfmpeg, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2",
                                   "-f", "lavfi", "-i", "sine=frequency=300:duration=2",
                                   "-shortest", "-c:v", "libx264", "-c:a", "aac", video.string()}));

  fs::path wav = dir.path() / "audio.wav";
  ASSERT_TRUE(extract_audio(kFfmpeg, video, wav, 44100, 2));
  uint32_t rate = 0;
  uint16_t channels = 0;
  wav_format(wav, rate, channels);
  EXPECT_EQ(rate, 44100u);
  EXPECT_EQ(channels, 2);

  fs::path one_second = dir.path() / "one.wav";
  ASSERT_TRUE(run_ffmpeg(
      kFfmpeg, {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", one_second.string()}));
  fs::path faster = dir.path() / "faster.wav";
  ASSERT_TRUE(change_tempo(kFfmpeg, one_second, faster, 1.2));
  auto d = probe_duration(kFfmpeg, faster);
  ASSERT_TRUE(d) << d.error().chain_text();
  // One second at 1.2 times the speed lasts 0.833 s; the tolerance covers the duration line, which
  // has only hundredths.
  EXPECT_NEAR(*d, 1.0 / 1.2, 0.02);

  fs::path dubbed = dir.path() / "dubbed.mp4";
  ASSERT_TRUE(remux_video(kFfmpeg, video, one_second, dubbed));
  // Run directly because run_ffmpeg() would hide the stream list with "-v error" and turn the
  // non-zero exit for a missing output into a failure.
  auto probe = platform::run_process(kFfmpeg, {"-hide_banner", "-i", dubbed.string()});
  ASSERT_TRUE(probe);
  EXPECT_NE(probe->standard_error.find("Video: h264"), std::string::npos);
  EXPECT_NE(probe->standard_error.find("Audio: aac"), std::string::npos);
  auto vd = probe_duration(kFfmpeg, video);
  ASSERT_TRUE(vd);
  EXPECT_NEAR(*vd, 2.0, 0.1);

  auto bad = extract_audio(kFfmpeg, dir.path() / "missing.mp4", wav, 16000, 1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().plain_text().starts_with("ffmpeg failed: "));
}

}  // namespace
}  // namespace tovu::pipeline
