// The whole dubbing run over real media with the real ffmpeg, the speech
// engine, and stand-ins for separation, translation and speech synthesis
// (one run speaks with the real speech driver over a tiny model).

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

#include "audio/wav_reader.h"
#include "llm/testdata/tiny_gguf.h"
#include "pipeline/ffmpeg.h"
#include "pipeline/llm_translation.h"
#include "pipeline/pipeline.h"
#include "pipeline/speech_synthesis.h"
#include "pipeline/stem_separation.h"
#include "pipeline/synth.h"
#include "pipeline/wav_writer.h"
#include "pipeline/work_files.h"
#include "pipeline_fakes.h"
#include "platform/process.h"
#include "tensor/safetensors.h"
#include "testing/demo_video.h"
#include "testing/read_file.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "tts/load_tts_model.h"
#include "tts/model/testing/test_model.h"
#include "tts/reference_voice.h"

namespace tovu::pipeline {
namespace {

namespace fs = std::filesystem;
using Call = std::pair<Stage, float>;
const fs::path kFfmpeg = "ffmpeg";

// Two lines 0.8 s apart, as the scripted engine reports them.
constexpr char kTwoLines[] =
    R"([{"words":[{"w":"hello","start":0.8,"end":1.1},{"w":"there","start":1.15,"end":1.5},)"
    R"({"w":"thank","start":2.3,"end":2.5},{"w":"you","start":2.55,"end":2.8}]}])";

// Speech made once for the whole program: flite, padded with silence.
const fs::path& speech_wav() {
  static testing::TempDir dir;
  static fs::path speech = [] {
    fs::path raw = dir.path() / "raw.wav", padded = dir.path() / "speech.wav";
    auto spoken = platform::run_process(
        "flite", {"-voice", "slt", "-t", "Hello there. Thank you very much.", "-o", raw});
    EXPECT_TRUE(spoken && spoken->exit_code == 0);
    auto made = run_ffmpeg(kFfmpeg, {"-i", raw.string(), "-af", "adelay=700|700,apad=pad_dur=0.8",
                                     "-ar", "22050", padded.string()});
    EXPECT_TRUE(made) << made.error().chain_text();
    return padded;
  }();
  return speech;
}

// Two spoken lines 1.5 s apart, a short one and a long one, as a WAV file.
const fs::path& two_lines_wav() {
  static testing::TempDir dir;
  static fs::path speech = [] {
    fs::path first = dir.path() / "first.wav", second = dir.path() / "second.wav";
    fs::path both = dir.path() / "two-lines.wav";
    for (const auto& [text, path] :
         {std::pair{"Hello there.", first},
          std::pair{"Thank you very much for watching this video.", second}}) {
      auto spoken = platform::run_process("flite", {"-voice", "slt", "-t", text, "-o", path});
      EXPECT_TRUE(spoken && spoken->exit_code == 0);
    }
    auto made = run_ffmpeg(kFfmpeg, {"-i", first.string(), "-i", second.string(), "-filter_complex",
                                     "[0]adelay=700|700,apad=pad_dur=1.5[a];[a][1]concat=n=2:v=0:"
                                     "a=1,apad=pad_dur=0.8",
                                     "-ar", "22050", both.string()});
    EXPECT_TRUE(made) << made.error().chain_text();
    return both;
  }();
  return speech;
}

// A short test picture with the speech under it, encoded as the container wants.
fs::path make_video(const fs::path& dir, const std::string& ext) {
  fs::path out = dir / ("clip." + ext);
  std::vector<std::string> codecs = {"-c:v", "libx264", "-c:a", "aac"};
  std::string rate = "10";
  if (ext == "webm") codecs = {"-c:v", "libvpx", "-c:a", "libopus"};
  if (ext == "mpg") codecs = {"-c:v", "mpeg1video", "-c:a", "mp2"}, rate = "25";
  std::vector<std::string> args = {
      "-f",       "lavfi", "-i", "testsrc=size=64x48:rate=" + rate, "-i", speech_wav().string(),
      "-shortest"};
  args.insert(args.end(), codecs.begin(), codecs.end());
  args.push_back(out.string());
  auto made = run_ffmpeg(kFfmpeg, args);
  EXPECT_TRUE(made) << made.error().chain_text();
  return out;
}

std::string probe(const fs::path& media) {
  auto r = platform::run_process(kFfmpeg, {"-hide_banner", "-i", media.string()});
  return r ? r->standard_error : "";
}

class PipelineRun : public ::testing::Test {
 protected:
  void SetUp() override {
    work = dir.path() / "work" / "job";
    fs::create_directories(dir.path() / "tts" / "spanish");
    std::ofstream(dir.path() / "tts" / "spanish" / "config.yaml") << "";
    voice = dir.path() / "tts" / "spanish" / "voice_test.safetensors";
    std::vector<float> cache(2 * 1 * 4 * 2 * 2, 0.5f);
    auto written = tensor::write_safetensors(
        voice, {{"layers.0/cache", *tensor::from_vector(cache, {2, 1, 4, 2, 2})},
                {"layers.0/offset", *tensor::from_vector<int64_t>({3}, {1})}});
    ASSERT_TRUE(written);
    res.ffmpeg = kFfmpeg;
    res.stems_model = dir.path() / "stems.onnx";
    use_scripted_engine(kTwoLines);
    res.tts_root = dir.path() / "tts";
    opt.voice = {VoiceSource::kVoiceState, voice};
    opt.target_lang = "es";
  }

  void use_scripted_engine(const std::string& script) {
    res.asr_dll = TOVU_FAKE_PARAKEET_LIB;
    res.asr_model = dir.path() / "speech-script.json";
    std::ofstream(res.asr_model, std::ios::trunc) << script;
  }

  Result<PipelineResult> run(const fs::path& in, const fs::path& out) {
    calls.clear();
    return run_pipeline(in, out, work, res, opt, progress, engines);
  }

  fs::path wf(const std::string& name) const { return work / name; }

  testing::TempDir dir;
  fs::path work, voice;
  ResourcePaths res;
  PipelineOptions opt;
  testing::FakeSeparation sep;
  testing::FakeTranslation tr;
  testing::FakeTts tts;
  Engines engines{sep, tr, tts};
  std::vector<Call> calls;
  std::set<std::string> work_files() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work, ec)) names.insert(e.path().filename());
    return names;
  }

  // Every report from this one on answers false, as a cancelled job does.
  std::optional<size_t> stop_at;
  // Only this report answers false; the work files at that moment are kept.
  std::optional<size_t> false_once_at;
  std::set<std::string> files_at_stop;
  ProgressFn progress = [this](Stage s, float f) {
    calls.emplace_back(s, f);
    if (false_once_at && calls.size() == *false_once_at + 1) {
      files_at_stop = work_files();
      return false;
    }
    return !(stop_at && calls.size() > *stop_at);
  };
};

constexpr auto D = Stage::Demux, S = Stage::Separate, T = Stage::Transcribe, L = Stage::Translate,
               Y = Stage::Synthesize, M = Stage::Mix, R = Stage::Remux;

TEST_F(PipelineRun, DubsAVideoThenResumesFromItsWorkFiles) {
  res.asr_dll = TOVU_PARAKEET_LIB;
  res.asr_model = TOVU_SPEECH_MODEL_DIR;
  fs::path input = make_video(dir.path(), "mp4"), output = dir.path() / "clip_dubbed_es.mp4";

  auto first = run(input, output);
  ASSERT_TRUE(first) << first.error().chain_text();
  EXPECT_EQ(calls, (std::vector<Call>{{D, 0},
                                      {D, 1},
                                      {S, 0},
                                      {S, 0},
                                      {S, 1},
                                      {S, 1},
                                      {T, 0},
                                      {T, 1},
                                      {L, 0},
                                      {L, 1},
                                      {L, 1},
                                      {Y, 0},
                                      {Y, 1},
                                      {Y, 1},
                                      {M, 0},
                                      {M, 1},
                                      {R, 0},
                                      {R, 1}}));
  EXPECT_EQ(first->utterances, 1u);
  EXPECT_EQ(first->words, 6u);
  EXPECT_TRUE(first->kept_original.empty());
  EXPECT_EQ(first->out_path, output);
  EXPECT_NEAR(first->video_seconds, 3.6, 0.5);
  EXPECT_EQ(tts.texts, std::vector<std::string>{"ES: hello there thank you very much"});
  EXPECT_EQ(tts.voices_set, 1);
  EXPECT_EQ(tr.gpu_layers, 0);
  EXPECT_EQ(first->srt_original, wf("subs_original.srt"));
  EXPECT_NE(testing::read_file(first->srt_original).find("hello there thank you very much"),
            std::string::npos);
  EXPECT_NE(testing::read_file(first->srt_translated).find("ES: hello there"), std::string::npos);
  std::string info = probe(output);
  EXPECT_NE(info.find("Video: h264"), std::string::npos) << info;
  EXPECT_NE(info.find("Audio: aac"), std::string::npos) << info;
  for (const char* name :
       {"audio.wav", "vocals.wav", "bed.wav", "vocals_mono16k.wav", "utterances.json",
        "translations_es.json", "utt_es_000.wav", "dubbed_es.wav"}) {
    EXPECT_TRUE(fs::exists(wf(name))) << name;
  }

  // A second run over the finished folder brings up no engine.
  fs::remove(wf("subs_original.srt"));
  fs::remove(output);
  auto second = run(input, output);
  ASSERT_TRUE(second) << second.error().chain_text();
  EXPECT_EQ(
      calls,
      (std::vector<Call>{
          {D, 0}, {D, 1}, {S, 1}, {T, 1}, {L, 1}, {Y, 0}, {Y, 1}, {M, 0}, {M, 1}, {R, 0}, {R, 1}}));
  EXPECT_EQ(sep.calls + tr.opens + tts.loads, 3);
  EXPECT_TRUE(fs::exists(wf("subs_original.srt")));
  EXPECT_TRUE(fs::exists(output));
  EXPECT_EQ(second->words, 6u);

  // A deleted clip is the only one spoken again.
  fs::remove(wf("utt_es_000.wav"));
  auto third = run(input, output);
  ASSERT_TRUE(third) << third.error().chain_text();
  EXPECT_EQ(calls, (std::vector<Call>{{D, 0},
                                      {D, 1},
                                      {S, 1},
                                      {T, 1},
                                      {L, 1},
                                      {Y, 0},
                                      {Y, 1},
                                      {Y, 1},
                                      {M, 0},
                                      {M, 1},
                                      {R, 0},
                                      {R, 1}}));
  EXPECT_EQ(tts.loads, 2);
}

TEST_F(PipelineRun, EveryVideoContainerComesOutDubbed) {
  struct Case {
    std::string ext, audio;
  };
  for (const Case& c : {Case{"mp4", "aac"}, Case{"mkv", "aac"}, Case{"webm", "opus"},
                        Case{"mov", "aac"}, Case{"avi", "aac"}, Case{"mpg", "mp2"}}) {
    SCOPED_TRACE(c.ext);
    work = dir.path() / ("work-" + c.ext);
    fs::path input = make_video(dir.path(), c.ext), output = dir.path() / ("out." + c.ext);
    auto r = run(input, output);
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(r->utterances, 2u);
    std::string info = probe(output);
    EXPECT_NE(info.find("Video:"), std::string::npos) << info;
    EXPECT_NE(info.find("Audio: " + c.audio), std::string::npos) << info;
  }
}

TEST_F(PipelineRun, AStopAtAnyReportEndsTheRunAsCancelled) {
  fs::path input = make_video(dir.path(), "mp4"), output = dir.path() / "out.mp4";
  work = dir.path() / "count";
  ASSERT_TRUE(run(input, output));
  const size_t reports = calls.size();
  for (size_t k = 0; k < reports; ++k) {
    SCOPED_TRACE(k);
    work = dir.path() / ("stop-" + std::to_string(k));
    stop_at = k;
    auto r = run(input, output);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "cancelled");
    if (k == 0) {
      EXPECT_TRUE(fs::is_empty(work));
    }
  }
}

// One false answer ends the run, though the callback answers true again
// afterwards: no stem, clip, dubbed track or output is written after it. Only
// a stop inside translation still writes what was translated and the
// subtitles.
TEST_F(PipelineRun, OneFalseAnswerEndsTheRunAtOnce) {
  fs::path input = dir.path() / "talk.wav", output = dir.path() / "talk_dubbed_es.wav";
  fs::copy_file(speech_wav(), input);
  work = dir.path() / "count";
  ASSERT_TRUE(run(input, output));
  const std::vector<Call> full = calls;
  fs::remove(output);
  for (size_t k = 0; k < full.size(); ++k) {
    SCOPED_TRACE(::testing::Message()
                 << k << ": stage " << int(full[k].first) << " at " << full[k].second);
    work = dir.path() / ("once-" + std::to_string(k));
    false_once_at = k;
    auto r = run(input, output);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "cancelled");
    std::set<std::string> written;
    for (const std::string& name : work_files()) {
      if (!files_at_stop.contains(name)) written.insert(name);
    }
    if (full[k].first == L) {
      for (const char* name : {"translations_es.json", "subs_original.srt", "subs_es.srt"})
        written.erase(name);
    }
    EXPECT_TRUE(written.empty()) << *written.begin();
    if (k + 1 < full.size()) {
      EXPECT_FALSE(fs::exists(output));
    }
  }
}

TEST_F(PipelineRun, AStopInsideTranslationKeepsWhatWasTranslated) {
  fs::path input = make_video(dir.path(), "mp4"), output = dir.path() / "out.mp4";
  stop_at = 9;  // (Translate, 0.5): the first of the two lines is done
  auto stopped = run(input, output);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().chain_text(), "cancelled");
  EXPECT_EQ(calls.back(), Call(L, 1.0f));
  EXPECT_EQ(testing::read_file(wf("translations_es.json")), "[\n  \"ES: hello there\"\n]");
  EXPECT_TRUE(fs::exists(wf("subs_original.srt")));
  EXPECT_TRUE(fs::exists(wf("subs_es.srt")));

  // The slot the stopped run never wrote counts as untranslated.
  stop_at.reset();
  auto resumed = run(input, output);
  ASSERT_TRUE(resumed) << resumed.error().chain_text();
  EXPECT_EQ(resumed->kept_original, std::vector<uint64_t>{1});
  EXPECT_EQ(tts.texts, (std::vector<std::string>{"ES: hello there", "thank you"}));
}

TEST_F(PipelineRun, TranslationSlotsDecideWhatIsSpoken) {
  fs::path input = make_video(dir.path(), "mp4");
  struct Case {
    Translations slots;
    std::vector<uint64_t> kept;
    std::vector<std::string> spoken;
  };
  Case cases[] = {
      {{std::nullopt, std::nullopt}, {0, 1}, {"hello there", "thank you"}},
      {{"", "gracias"}, {}, {"", "gracias"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    work = dir.path() / ("slots-" + std::to_string(i));
    tr.fixed = cases[i].slots;
    tts.texts.clear();
    opt.gpu = i == 1;
    auto r = run(input, dir.path() / "out.mp4");
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(tr.gpu_layers, opt.gpu ? -1 : 0);
    EXPECT_EQ(r->kept_original, cases[i].kept);
    EXPECT_EQ(tts.texts, cases[i].spoken);
    if (i == 0) {
      EXPECT_EQ(testing::read_file(r->srt_original), testing::read_file(r->srt_translated));
    }
  }
}

// The amplitude of the `hz` component of one channel over [from, to) seconds.
double amplitude(const std::vector<float>& x, uint32_t rate, double hz, double from, double to) {
  std::complex<double> sum;
  const size_t first = static_cast<size_t>(from * rate), last = static_cast<size_t>(to * rate);
  for (size_t n = first; n < last; ++n) {
    sum += static_cast<double>(x[n]) * std::polar(1.0, -2 * M_PI * hz * n / rate);
  }
  return 2 * std::abs(sum) / static_cast<double>(last - first);
}

// What the run makes of a stereo input with a different tone in each channel
// and three lines, the second translated too long for its slot: the fit, the
// mix over the kept background, the subtitles and the word count, then a
// rerun after the translations changed and two clips were deleted.
TEST_F(PipelineRun, MixesFittedClipsOverTheStereoBackground) {
  // Left 200 Hz, right 600 Hz; the stand-in separator keeps 0.3 of each as the
  // background, and speaks 0.25 s of a 330 Hz tone per word at 24 kHz.
  constexpr uint32_t kRate = 44100;
  audio::StereoBuffer input_audio{std::vector<float>(6 * kRate), std::vector<float>(6 * kRate),
                                  kRate};
  for (size_t n = 0; n < input_audio.left.size(); ++n) {
    input_audio.left[n] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 200 * n / kRate));
    input_audio.right[n] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 600 * n / kRate));
  }
  const fs::path input = dir.path() / "two-tones.wav", output = dir.path() / "out.wav";
  ASSERT_TRUE(write_wav_stereo16(input, input_audio));
  // The second line's words are parted by an em space, which counts too.
  use_scripted_engine(
      R"([{"words":[{"w":"hello","start":0.5,"end":0.8},{"w":"there","start":0.85,"end":1.2},)"
      R"({"w":"thank you","start":2.0,"end":2.6},{"w":"bye","start":4.0,"end":4.4}]}])");
  tr.fixed = Translations{"hola", "muchas gracias de verdad por todo lo que hiciste hoy por mi",
                          std::nullopt};

  struct Line {
    double start;
    double sounds_until;  // the end of its clip in the dubbed track
  };
  // The second clip takes 3 s for a 1.85 s slot: clamped at 1.38.
  const Line lines[] = {{0.5, 0.75}, {2.0, 2.0 + 3.0 / 1.38}, {4.0, 4.25}};
  auto check_dubbed_track = [&] {
    auto dubbed = audio::read_wav_f32(wf("dubbed_es.wav"));
    ASSERT_TRUE(dubbed) << dubbed.error().chain_text();
    ASSERT_EQ(dubbed->frames(), 6 * kRate);
    for (const auto* channel : {&dubbed->left, &dubbed->right}) {
      SCOPED_TRACE(channel == &dubbed->left ? "left" : "right");
      for (const Line& line : lines) {
        EXPECT_GT(amplitude(*channel, kRate, 330, line.start + 0.02, line.start + 0.2), 0.25)
            << line.start;
      }
      // Silent before the first line, between the first two and after the last.
      for (auto [from, to] : {std::pair{0.1, 0.45}, {0.8, 1.95}, {4.3, 5.8}}) {
        EXPECT_LT(amplitude(*channel, kRate, 330, from, to), 0.01) << from;
      }
    }
    // Each channel keeps its own background.
    EXPECT_NEAR(amplitude(dubbed->left, kRate, 200, 4.4, 5.8), 0.15, 0.005);
    EXPECT_LT(amplitude(dubbed->left, kRate, 600, 4.4, 5.8), 0.005);
    EXPECT_NEAR(amplitude(dubbed->right, kRate, 600, 4.4, 5.8), 0.15, 0.005);
    EXPECT_LT(amplitude(dubbed->right, kRate, 200, 4.4, 5.8), 0.005);
  };

  auto first = run(input, output);
  ASSERT_TRUE(first) << first.error().chain_text();
  EXPECT_EQ(first->utterances, 3u);
  EXPECT_EQ(first->words, 5u);
  EXPECT_EQ(first->overflows, std::vector<uint64_t>{1});
  EXPECT_EQ(first->kept_original, std::vector<uint64_t>{2});
  EXPECT_FALSE(fs::exists(wf("utt_es_000_fit.wav")));
  auto fitted = audio::read_wav_format(wf("utt_es_001_fit.wav"));
  ASSERT_TRUE(fitted);
  EXPECT_NEAR(static_cast<double>(fitted->frames()) / fitted->sample_rate, 3.0 / 1.38, 0.03);
  check_dubbed_track();
  const std::string original =
      "1\n00:00:00,500 --> 00:00:01,200\nhello there\n\n"
      "2\n00:00:02,000 --> 00:00:02,600\nthank\u2003you\n\n"
      "3\n00:00:04,000 --> 00:00:04,400\nbye\n\n";
  EXPECT_EQ(testing::read_file(wf("subs_original.srt")), original);
  EXPECT_EQ(testing::read_file(wf("subs_es.srt")),
            "1\n00:00:00,500 --> 00:00:01,200\nhola\n\n"
            "2\n00:00:02,000 --> 00:00:02,600\nmuchas gracias de verdad por todo lo que "
            "hiciste hoy por mi\n\n"
            "3\n00:00:04,000 --> 00:00:04,400\nbye\n\n");

  // A rerun takes the translations file as it now is, and speaks only the
  // deleted clips, counting them among themselves.
  std::ofstream(wf("translations_es.json"), std::ios::trunc)
      << R"(["adiós", "muchas gracias de verdad por todo lo que hiciste hoy por mi", "chao"])";
  fs::remove(wf("utt_es_000.wav"));
  fs::remove(wf("utt_es_002.wav"));
  tts.texts.clear();
  auto second = run(input, output);
  ASSERT_TRUE(second) << second.error().chain_text();
  EXPECT_EQ(tts.texts, (std::vector<std::string>{"adiós", "chao"}));
  EXPECT_EQ(std::vector<Call>(calls.begin() + 5, calls.begin() + 9),
            (std::vector<Call>{{Y, 0}, {Y, 0.5f}, {Y, 1}, {Y, 1}}));
  EXPECT_EQ(second->kept_original, std::vector<uint64_t>{});
  EXPECT_EQ(testing::read_file(wf("subs_original.srt")), original);
  EXPECT_EQ(testing::read_file(wf("subs_es.srt")),
            "1\n00:00:00,500 --> 00:00:01,200\nadiós\n\n"
            "2\n00:00:02,000 --> 00:00:02,600\nmuchas gracias de verdad por todo lo que "
            "hiciste hoy por mi\n\n"
            "3\n00:00:04,000 --> 00:00:04,400\nchao\n\n");
  check_dubbed_track();

  // A work folder that cannot be made ends the run with the system's reason.
  work = input / "job";
  auto no_folder = run(input, output);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().chain_text(), "Not a directory (os error 20)");
}

TEST_F(PipelineRun, NoSpeechFailsAndTheRerunFailsTheSameWithoutTheEngine) {
  fs::path input = make_video(dir.path(), "mp4");
  use_scripted_engine(R"([{"words":[]}])");
  auto r = run(input, dir.path() / "out.mp4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "no speech found in the input");
  EXPECT_EQ(testing::read_file(wf("utterances.json")), "[]");
  res.asr_dll = dir.path() / "no-such-engine.so";
  auto again = run(input, dir.path() / "out.mp4");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain_text(), "no speech found in the input");
}

TEST_F(PipelineRun, StemsMakeTheBackground) {
  fs::path input = make_video(dir.path(), "mp4");
  auto bed_over_mix = [&](size_t frame) {
    auto bed = audio::read_wav_f32(wf("bed.wav"));
    auto mix = audio::read_wav_f32(wf("audio.wav"));
    EXPECT_TRUE(bed && mix);
    EXPECT_EQ(bed->frames(), mix->frames());
    size_t best = frame;  // the loudest sample near the frame, for a stable ratio
    for (size_t i = frame; i < frame + 2000; ++i) {
      if (std::abs(mix->left[i]) > std::abs(mix->left[best])) best = i;
    }
    return bed->left[best] / mix->left[best];
  };
  sep.six_stems = true;
  ASSERT_TRUE(run(input, dir.path() / "out.mp4"));
  EXPECT_NEAR(bed_over_mix(40000), 0.5, 0.01);  // drums, bass, other, guitar, piano

  // vocals.wav alone reruns it; stems arriving in blocks sum block by block.
  sep.six_stems = false;
  sep.block_frames = 40000;
  fs::remove(wf("bed.wav"));
  ASSERT_TRUE(run(input, dir.path() / "out.mp4"));
  EXPECT_EQ(sep.calls, 2);
  auto mix = audio::read_wav_f32(wf("audio.wav"));
  EXPECT_NEAR(bed_over_mix(40000), 0.3, 0.01);
  EXPECT_NEAR(bed_over_mix(mix->frames() - 50000), 0.3, 0.01);

  // Nothing is written for stems that make no background.
  sep.only_vocals = true;
  fs::remove(wf("vocals.wav"));
  auto r = run(input, dir.path() / "out.mp4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "no non-vocal stems");
  EXPECT_FALSE(fs::exists(wf("vocals.wav")));
  EXPECT_FALSE(fs::exists(part_path(wf("vocals.wav"))));
}

TEST_F(PipelineRun, AudioInputsGiveAudioOutputs) {
  fs::path input = dir.path() / "talk.wav";
  fs::copy_file(speech_wav(), input);
  fs::path wav_out = dir.path() / "talk_dubbed_es.wav";
  ASSERT_TRUE(run(input, wav_out));
  EXPECT_EQ(testing::read_file(wav_out), testing::read_file(wf("dubbed_es.wav")));

  fs::path mp3_out = dir.path() / "talk_dubbed_es.mp3";
  ASSERT_TRUE(run(input, mp3_out));
  EXPECT_NE(probe(mp3_out).find("Audio: mp3"), std::string::npos);

  // An extension ffmpeg cannot write keeps the track as it is.
  fs::path odd_out = dir.path() / "talk_dubbed_es.xyz";
  auto odd = run(input, odd_out);
  ASSERT_TRUE(odd) << odd.error().chain_text();
  EXPECT_EQ(testing::read_file(odd_out), testing::read_file(wf("dubbed_es.wav")));
  EXPECT_FALSE(fs::exists(wf("format-check.xyz")));
}

// The output is written under a fresh name beside it: a file the user keeps
// there under any name survives, and a failed write leaves nothing behind.
TEST_F(PipelineRun, TheOutputNeverTouchesAnotherFileBesideIt) {
  fs::path outputs = dir.path() / "out";
  fs::create_directories(outputs);
  const fs::path mine = outputs / "talk_dubbed_es.part.wav";
  std::ofstream(mine) << "mine";
  auto listing = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(outputs)) names.insert(e.path().filename());
    return names;
  };

  fs::path input = dir.path() / "talk.wav";
  fs::copy_file(speech_wav(), input);
  ASSERT_TRUE(run(input, outputs / "talk_dubbed_es.wav"));
  EXPECT_EQ(testing::read_file(mine), "mine");
  EXPECT_EQ(listing(), (std::set<std::string>{"talk_dubbed_es.part.wav", "talk_dubbed_es.wav"}));

  // A video cannot go into a container ffmpeg does not know; the error names
  // the output asked for.
  const fs::path odd = outputs / "clip.xyz";
  auto failed = run(make_video(dir.path(), "mp4"), odd);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().chain_text().find(odd.string()), std::string::npos)
      << failed.error().chain_text();
  EXPECT_EQ(failed.error().chain_text().find(".part"), std::string::npos)
      << failed.error().chain_text();
  EXPECT_EQ(listing(), (std::set<std::string>{"talk_dubbed_es.part.wav", "talk_dubbed_es.wav"}));
}

TEST_F(PipelineRun, LateFailuresAndStops) {
  fs::path input = make_video(dir.path(), "mp4"), output = dir.path() / "out.mp4";
  ASSERT_TRUE(run(input, output));
  const size_t reports = calls.size();

  // The last report can still stop the run, with the output already written.
  fs::remove(output);
  stop_at = 10;  // the second run makes 11 reports
  auto stopped = run(input, output);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().chain_text(), "cancelled");
  EXPECT_EQ(calls.size(), 11u);
  EXPECT_TRUE(fs::exists(output));
  stop_at.reset();
  EXPECT_GT(reports, calls.size());

  // The voice folder is looked up even when every clip is there.
  fs::rename(res.tts_root / "spanish", res.tts_root / "other");
  auto missing = run(input, output);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain_text(), "no LirraTTS model staged for 'es'");
  fs::rename(res.tts_root / "other", res.tts_root / "spanish");

  // Any voice kind but 0 is a reference recording, embedded by the loaded model.
  fs::remove(wf("utt_es_001.wav"));
  opt.voice.kind = 7;
  auto embedded = run(input, output);
  ASSERT_FALSE(embedded);
  EXPECT_TRUE(embedded.error().plain_text().starts_with("embedding reference audio failed"));
  EXPECT_EQ(embedded.error().chain().back(), "no encoder in this model");
}

TEST_F(PipelineRun, AnEmptyAudioFileCountsAsDoneAndFailsTheSeparation) {
  fs::create_directories(work);
  std::ofstream(wf("audio.wav")) << "";
  auto r = run(make_video(dir.path(), "mp4"), dir.path() / "out.mp4");
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, (std::vector<Call>{{D, 0}, {D, 1}, {S, 0}}));
}

TEST_F(PipelineRun, AnEmptyUtterancesFileNeedsNoSpeechEngine) {
  fs::create_directories(work);
  std::ofstream(wf("utterances.json")) << "[]";
  res.asr_dll = dir.path() / "no-such-engine.so";
  auto r = run(make_video(dir.path(), "mp4"), dir.path() / "out.mp4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "no speech found in the input");
}

// The language code names work files: one that is no plain name is refused
// before anything is touched.
TEST_F(PipelineRun, ALanguageCodeThatIsNoPlainNameIsRefusedAtTheStart) {
  const std::pair<std::string, std::string> cases[] = {
      {"es/../es", R"(invalid target language "es/../es")"},
      {"..", R"(invalid target language "..")"},
      {"", R"(invalid target language "")"},
      {"es\\x", R"(invalid target language "es\\x")"},
      {"e s", R"(invalid target language "e s")"},
      {std::string("es\0", 3), R"(invalid target language "es\0")"},
  };
  fs::path input = dir.path() / "talk.wav";
  fs::copy_file(speech_wav(), input);
  for (const auto& [code, message] : cases) {
    SCOPED_TRACE(message);
    opt.target_lang = code;
    auto r = run(input, dir.path() / "out.wav");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), message);
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(fs::exists(work));
  }
}

TEST_F(PipelineRun, TheRealSeparatorWritesVocalsAndBackground) {
  // The model's stems are fixed multiples of the mix: drums 0.5, bass -1.25,
  // other 2.0, vocals 0.3.
  res.stems_model = fs::path(TOVU_SOURCE_DIR) / "src/stems/testdata/gains4.onnx";
  OnnxStemSeparation onnx;
  Engines real{onnx, tr, tts};
  calls.clear();
  auto r = run_pipeline(make_video(dir.path(), "mp4"), dir.path() / "out.mp4", work, res, opt,
                        progress, real);
  ASSERT_TRUE(r) << r.error().chain_text();
  auto mix = audio::read_wav_f32(wf("audio.wav"));
  auto vocals = audio::read_wav_f32(wf("vocals.wav"));
  auto bed = audio::read_wav_f32(wf("bed.wav"));
  ASSERT_TRUE(mix && vocals && bed);
  ASSERT_EQ(vocals->frames(), mix->frames());
  ASSERT_EQ(bed->frames(), mix->frames());
  size_t checked = 0;
  for (size_t i = 0; i < mix->frames(); ++i) {
    float x = mix->right[i];
    if (std::abs(x) < 0.05f || std::abs(x) > 0.7f) continue;
    ++checked;
    EXPECT_NEAR(vocals->right[i], 0.3f * x, 1e-3f) << i;
    EXPECT_NEAR(bed->right[i], 1.25f * x, 1e-3f) << i;
  }
  EXPECT_GT(checked, 1000u);
}

// The demo's clip, made as scripts/demo.sh makes it: three sentences a second
// apart over a soft plucked chord. Through the real separation and recogniser
// its lines are those of a decode of the whole track in one go, mishearings
// and all, however the recogniser splits it.
TEST_F(PipelineRun, TheDemoClipIsHeardAsInOneDecode) {
  const std::vector<std::string> sentences = {
      "Hello everyone.", "Thank you for watching this short demo.", "See you next time."};
  std::vector<std::string> args;
  std::string graph, joined;
  for (size_t i = 0; i < sentences.size(); ++i) {
    const fs::path part = dir.path() / fmt::format("sentence{}.wav", i);
    auto spoken = platform::run_process("flite", {"-voice", "slt", "-t", sentences[i], "-o", part});
    ASSERT_TRUE(spoken && spoken->exit_code == 0);
    args.insert(args.end(), {"-i", part.string()});
    graph += fmt::format("[{}:a]apad=pad_dur=1[s{}];", i, i);
    joined += fmt::format("[s{}]", i);
  }
  const fs::path speech = dir.path() / "speech.wav", video = dir.path() / "demo.mp4";
  args.insert(args.end(), {"-filter_complex",
                           fmt::format("{}{}concat=n={}:v=0:a=1", graph, joined, sentences.size()),
                           speech.string()});
  auto made = run_ffmpeg(kFfmpeg, args);
  ASSERT_TRUE(made) << made.error().chain_text();
  made = testing::make_demo_video(speech, video);
  ASSERT_TRUE(made) << made.error().chain_text();

  res.asr_dll = TOVU_PARAKEET_LIB;
  res.asr_model = TOVU_SPEECH_MODEL_DIR;
  res.stems_model = fs::path(TOVU_SOURCE_DIR) / "src/stems/testdata/gains4.onnx";
  OnnxStemSeparation onnx;
  Engines real{onnx, tr, tts};
  auto r = run_pipeline(video, dir.path() / "demo_dubbed_es.mp4", work, res, opt, progress, real);
  ASSERT_TRUE(r) << r.error().chain_text();
  auto lines = read_utterances_file(wf("utterances.json"));
  ASSERT_TRUE(lines) << lines.error().chain_text();
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_EQ((*lines)[0].text, "hello everyone and");
  EXPECT_EQ((*lines)[1].text, "the yankees are watching this short end of the");
  EXPECT_EQ((*lines)[2].text, "see you next time and");
  EXPECT_NEAR((*lines)[2].start, 6.53, 0.005);
  EXPECT_NEAR((*lines)[2].end, 8.03, 0.005);
}

// A stop inside the separation leaves no vocals or background in the work
// folder, finished or part-written, though the stems were being written as
// they came: neither after the first hop was written nor at the closing report.
TEST_F(PipelineRun, AStopInsideTheSeparationLeavesNoStemFile) {
  res.stems_model = fs::path(TOVU_SOURCE_DIR) / "src/stems/testdata/gains4.onnx";
  OnnxStemSeparation onnx;
  Engines real{onnx, tr, tts};
  fs::path input = dir.path() / "long.wav";
  audio::StereoBuffer noise{{}, {}, 44100};
  for (size_t k = 0; k < 8 * 44100; ++k) {
    noise.left.push_back(0.3f * std::sin(static_cast<float>(k) * 0.01f));
    noise.right.push_back(0.2f * std::sin(static_cast<float>(k) * 0.013f));
  }
  ASSERT_TRUE(write_wav_stereo16(input, noise));
  // Reports: Demux 0 and 1, the stage's 0, then the separator's 0, 1/2 and 1.
  const std::pair<size_t, float> stops[] = {{4, 0.5f}, {5, 1.0f}};
  for (const auto& [report, fraction] : stops) {
    SCOPED_TRACE(report);
    work = dir.path() / fmt::format("stop-{}", report);
    stop_at = report;
    calls.clear();
    auto r = run_pipeline(input, dir.path() / "out.wav", work, res, opt, progress, real);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "cancelled");
    ASSERT_EQ(calls.size(), report + 1);
    EXPECT_EQ(calls.back(), Call(S, fraction));
    EXPECT_EQ(work_files(), std::set<std::string>{"audio.wav"});
  }
}

// A run killed while ffmpeg writes leaves no work file that a later run would
// take as finished.
TEST_F(PipelineRun, ARunKilledWhileFfmpegWritesResumesCorrectly) {
  fs::path input = make_video(dir.path(), "mp4"), output = dir.path() / "out.mp4";
  // An ffmpeg that writes half a file to its output, then hangs.
  fs::path slow = dir.path() / "slow-ffmpeg";
  std::ofstream(slow) << "#!/bin/sh\nfor last; do :; done\nhead -c 1000 /dev/urandom > \"$last\"\n"
                         "touch '"
                      << (dir.path() / "started").string() << "'\nexec sleep 60\n";
  fs::permissions(slow, fs::perms::owner_all);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setpgid(0, 0);
    res.ffmpeg = slow;
    auto r = run(input, output);
    _exit(r ? 0 : 1);
  }
  setpgid(child, child);
  for (int i = 0; i < 500 && !fs::exists(dir.path() / "started"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_FALSE(fs::exists(wf("audio.wav")));

  auto resumed = run(input, output);
  ASSERT_TRUE(resumed) << resumed.error().chain_text();
  EXPECT_EQ(resumed->utterances, 2u);
  EXPECT_EQ(calls.front(), Call(D, 0.0f));
}

// The real recogniser and the real language-model binding, on a tiny model
// that answers every line with "Hola": the short line takes the answer, the
// long one (more than eight times longer) keeps its own words.
TEST_F(PipelineRun, TranslatesWithTheLanguageModel) {
  tovu::testing::ScopedEnv threads("LLM_RS_THREADS", "1");
  res.asr_dll = TOVU_PARAKEET_LIB;
  res.asr_model = TOVU_SPEECH_MODEL_DIR;
  res.llm_dir = TOVU_LLAMA_DIR;
  res.llm_model = dir.path() / "answer.gguf";
  llm::testdata::write_tiny_answer_model(res.llm_model, {" Hola"});
  LlmTranslationEngine translation;
  Engines real{sep, translation, tts};
  calls.clear();
  auto r = run_pipeline(two_lines_wav(), dir.path() / "out.wav", work, res, opt, progress, real);
  ASSERT_TRUE(r) << r.error().chain_text();

  ASSERT_EQ(r->utterances, 2u);
  EXPECT_EQ(r->kept_original, std::vector<uint64_t>{1});
  EXPECT_EQ(testing::read_file(wf("translations_es.json")), "[\n  \"Hola\",\n  null\n]");
  ASSERT_EQ(tts.texts.size(), 2u);
  EXPECT_EQ(tts.texts[0], "Hola");
  const std::string original = testing::read_file(r->srt_original);
  const std::string translated = testing::read_file(r->srt_translated);
  EXPECT_NE(original.find("hello there"), std::string::npos) << original;
  EXPECT_NE(original.find(tts.texts[1]), std::string::npos) << original;
  EXPECT_NE(translated.find("Hola"), std::string::npos) << translated;
  EXPECT_EQ(translated.find("hello there"), std::string::npos) << translated;
  EXPECT_NE(translated.find(tts.texts[1]), std::string::npos) << translated;
  // Progress inside the stage: the first line, then the second's rejection in
  // each pass.
  std::vector<float> inside;
  for (const auto& [stage, fraction] : calls) {
    if (stage == L) inside.push_back(fraction);
  }
  EXPECT_EQ(inside, (std::vector<float>{0.0f, 0.0f, 0.5f, 0.5f, 1.0f, 1.0f}));

  // The binding's failure texts end the run unchanged.
  work = dir.path() / "no-model";
  use_scripted_engine(kTwoLines);
  res.llm_model = dir.path() / "missing.gguf";
  auto failed =
      run_pipeline(two_lines_wav(), dir.path() / "out.wav", work, res, opt, progress, real);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain_text(), "failed to load model " + res.llm_model.string());
  EXPECT_FALSE(fs::exists(wf("translations_es.json")));
}

TEST_F(PipelineRun, SpeaksWithTheSpeechDriver) {
  res.asr_dll = TOVU_PARAKEET_LIB;
  res.asr_model = TOVU_SPEECH_MODEL_DIR;
  const fs::path model_dir = dir.path() / "tts" / "spanish";
  ASSERT_TRUE(tts::model::testing::write_test_model(model_dir, {}));
  opt.voice = {VoiceSource::kVoiceState, model_dir / "voice_alba.safetensors"};
  LirraTtsEngine driver;
  Engines real{sep, tr, driver};
  const fs::path input = make_video(dir.path(), "mp4");
  const fs::path output = dir.path() / "clip_dubbed_es.mp4";
  auto r = run_pipeline(input, output, work, res, opt, progress, real);
  ASSERT_TRUE(r) << r.error().chain_text();

  // The clip is as long as the driver speaks the line: the tiny model never
  // signals the end of speech, so each chunk runs to its frame limit.
  auto model = driver.load_tts_model(model_dir);
  ASSERT_TRUE(model) << model.error().chain_text();
  std::optional<tts::model::ModelState> voice;
  ASSERT_TRUE(load_voice_state(voice, opt.voice.path));
  (*model)->set_voice_state(std::move(*voice));
  auto spoken = (*model)->generate_audio("ES: hello there thank you very much");
  ASSERT_TRUE(spoken) << spoken.error().chain_text();
  auto clip = audio::read_wav_f32(wf("utt_es_000.wav"));
  ASSERT_TRUE(clip) << clip.error().chain_text();
  EXPECT_EQ(clip->sample_rate, 24000u);
  EXPECT_EQ(clip->frames(), spoken->size());
  EXPECT_GT(clip->frames(), 0u);
  const std::string info = probe(output);
  EXPECT_NE(info.find("Video: h264"), std::string::npos) << info;
  EXPECT_NE(info.find("Audio: aac"), std::string::npos) << info;
}

// Several lines spoken side by side by the real driver: each clip is as
// long as the driver speaks its line alone, each is reported as it is
// written, a rerun speaks only the deleted clips, and a stop inside the
// stage leaves only whole clips.
TEST_F(PipelineRun, SpeaksManyLinesTogetherWithTheSpeechDriver) {
  use_scripted_engine(
      R"([{"words":[{"w":"one","start":0.3,"end":0.5},{"w":"two","start":1.2,"end":1.4},)"
      R"({"w":"three","start":2.1,"end":2.3},{"w":"four","start":2.4,"end":2.6},)"
      R"({"w":"five","start":3.3,"end":3.5}]}])");
  const fs::path model_dir = dir.path() / "tts" / "spanish";
  ASSERT_TRUE(tts::model::testing::write_test_model(model_dir, {}));
  opt.voice = {VoiceSource::kVoiceState, model_dir / "voice_alba.safetensors"};
  LirraTtsEngine driver;
  const Engines real{sep, tr, driver};
  const fs::path input = make_video(dir.path(), "mp4"), output = dir.path() / "out.mp4";
  auto run = [&] {
    calls.clear();
    return run_pipeline(input, output, work, res, opt, progress, real);
  };
  auto first = run();
  ASSERT_TRUE(first) << first.error().chain_text();
  ASSERT_EQ(first->utterances, 4u);
  const std::vector<Call> full = calls;
  auto synthesis = [&] {
    std::vector<float> fractions;
    for (const Call& c : calls) {
      if (c.first == Y) fractions.push_back(c.second);
    }
    return fractions;
  };
  EXPECT_EQ(synthesis(), (std::vector<float>{0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 1.0f}));
  auto model = driver.load_tts_model(model_dir);
  ASSERT_TRUE(model) << model.error().chain_text();
  std::optional<tts::model::ModelState> voice;
  ASSERT_TRUE(load_voice_state(voice, opt.voice.path));
  (*model)->set_voice_state(std::move(*voice));
  // The tiny model never signals the end of speech: a clip's length is that
  // of its chunks' frame limits.
  const char* texts[] = {"ES: one", "ES: two", "ES: three four", "ES: five"};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto alone = (*model)->generate_audio(texts[i]);
    ASSERT_TRUE(alone) << alone.error().chain_text();
    auto clip = audio::read_wav_f32(wf(fmt::format("utt_es_{:03}.wav", i)));
    ASSERT_TRUE(clip) << clip.error().chain_text();
    EXPECT_EQ(clip->frames(), alone->size());
  }

  fs::remove(wf("utt_es_001.wav"));
  fs::remove(wf("utt_es_003.wav"));
  ASSERT_TRUE(run());
  EXPECT_EQ(synthesis(), (std::vector<float>{0.0f, 0.5f, 1.0f, 1.0f}));

  work = dir.path() / "stopped";
  // At (Synthesize, 0.25): the first clip is written.
  stop_at = std::find(full.begin(), full.end(), Call(Y, 0.25f)) - full.begin();
  auto stopped = run();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().chain_text(), "cancelled");
  EXPECT_EQ(calls.back(), Call(Y, 0.25f));
  std::set<std::string> clips;
  for (const std::string& name : work_files()) {
    if (name.starts_with("utt_")) clips.insert(name);
  }
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_TRUE(audio::read_wav_f32(wf(*clips.begin())));
}

// A mono WAV file of 32-bit float samples, stored as given.
void write_wav_float(const fs::path& path, uint32_t rate, const std::vector<float>& samples) {
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<uint32_t>(samples.size() * 4);
  std::ofstream out(path, std::ios::binary);
  out << "RIFF" << u32(36 + bytes) << "WAVEfmt " << u32(16) << u16(3) << u16(1) << u32(rate)
      << u32(rate * 4) << u16(4) << u16(32) << "data" << u32(bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

TEST_F(PipelineRun, AVoiceThatIsNotAllNumbersFailsTheRunInsteadOfDubbingSilence) {
  const fs::path model_dir = dir.path() / "tts" / "spanish";
  ASSERT_TRUE(tts::model::testing::write_test_model(model_dir, {}));
  LirraTtsEngine driver;
  Engines real{sep, tr, driver};
  const fs::path input = make_video(dir.path(), "mp4"), output = dir.path() / "out.mp4";

  // A damaged voice file whose cached values are all NaN: every sample the
  // model speaks with it is NaN.
  auto voice_file = tensor::read_safetensors(model_dir / "voice_alba.safetensors");
  ASSERT_TRUE(voice_file);
  std::vector<std::pair<std::string, tensor::Tensor>> damaged;
  for (auto& [name, t] : *voice_file) {
    if (name.ends_with("/cache")) {
      t = tensor::contiguous(tensor::to_dtype(t, tensor::DType::F32).value()).value();
      std::fill_n(t.mutable_data<float>(), t.numel(), std::numeric_limits<float>::quiet_NaN());
    }
    damaged.emplace_back(name, t);
  }
  opt.voice = {VoiceSource::kVoiceState, dir.path() / "damaged.safetensors"};
  ASSERT_TRUE(tensor::write_safetensors(opt.voice.path, damaged));
  auto r = run_pipeline(input, output, work, res, opt, progress, real);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(),
            fmt::format("cannot write {}: sample 0 is not a finite number (nan)",
                        wf("utt_es_000.wav").string()));
  EXPECT_FALSE(fs::exists(wf("utt_es_000.wav")));
  EXPECT_FALSE(fs::exists(output));

  // A reference recording with one NaN sample is refused before it becomes a
  // voice at all.
  std::vector<float> samples(8000, 0.25f);
  samples[3] = std::numeric_limits<float>::quiet_NaN();
  opt.voice = {VoiceSource::kReferenceAudio, dir.path() / "speaker.wav"};
  write_wav_float(opt.voice.path, 16000, samples);
  r = run_pipeline(input, output, work, res, opt, progress, real);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().plain_text().starts_with("embedding reference audio failed"));
  EXPECT_EQ(r.error().chain().back(), "sample 3 of the recording is not a finite number (nan)");
  EXPECT_FALSE(fs::exists(wf("utt_es_000.wav")));
}

// Hands everything to the real driver and keeps a copy of the voice it sets.
class VoiceRecordingTts final : public TtsEngine {
 public:
  Result<std::unique_ptr<TtsModel>> load_tts_model(const fs::path& dir) override {
    TOVU_ASSIGN(auto inner, driver_.load_tts_model(dir));
    return std::unique_ptr<TtsModel>(new Model(std::move(inner), voice));
  }

  std::optional<tts::model::ModelState> voice;

 private:
  class Model final : public TtsModel {
   public:
    Model(std::unique_ptr<TtsModel> inner, std::optional<tts::model::ModelState>& seen)
        : inner_(std::move(inner)), seen_(seen) {}
    // Keeps the values as they arrive, whatever generation does afterwards.
    void set_voice_state(tts::model::ModelState state) override {
      seen_.emplace();
      for (const auto& [path, module] : state) {
        for (const auto& [name, t] : module) {
          auto copy = tensor::Tensor::uninitialized(t.dtype(), t.shape()).value();
          const auto dense = tensor::contiguous(t).value();
          std::memcpy(copy.mutable_bytes(), dense.bytes(),
                      t.numel() * tensor::dtype_size(t.dtype()));
          (*seen_)[path].emplace(name, std::move(copy));
        }
      }
      inner_->set_voice_state(std::move(state));
    }
    Result<tts::model::ModelState> encode_reference_voice(const fs::path& p) const override {
      return inner_->encode_reference_voice(p);
    }
    Result<std::vector<float>> generate_audio(std::string_view text) override {
      return inner_->generate_audio(text);
    }
    uint32_t sample_rate() const override { return inner_->sample_rate(); }

   private:
    std::unique_ptr<TtsModel> inner_;
    std::optional<tts::model::ModelState>& seen_;
  };
  LirraTtsEngine driver_;
};

TEST_F(PipelineRun, SpeaksWithTheVoiceOfAReferenceRecording) {
  res.asr_dll = TOVU_PARAKEET_LIB;
  res.asr_model = TOVU_SPEECH_MODEL_DIR;
  const fs::path model_dir = dir.path() / "tts" / "spanish";
  ASSERT_TRUE(tts::model::testing::write_test_model(model_dir, {}));
  // Half a second of a two-tone voice at 16 kHz: resampled, then encoded.
  std::vector<float> samples(8000);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<float>(0.3 * std::sin(i * 0.07) + 0.2 * std::sin(i * 0.31));
  }
  const fs::path recording = dir.path() / "speaker.wav";
  ASSERT_TRUE(write_wav_mono16(recording, 16000, samples));
  opt.voice = {VoiceSource::kReferenceAudio, recording};
  VoiceRecordingTts driver;
  Engines real{sep, tr, driver};
  auto r = run_pipeline(make_video(dir.path(), "mp4"), dir.path() / "out.mp4", work, res, opt,
                        progress, real);
  ASSERT_TRUE(r) << r.error().chain_text();
  EXPECT_TRUE(fs::exists(wf("utt_es_000.wav")));

  auto model = tts::load_tts_model(model_dir);
  ASSERT_TRUE(model) << model.error().chain_text();
  auto expected = tts::encode_reference_voice(*model, recording);
  ASSERT_TRUE(expected) << expected.error().chain_text();
  ASSERT_TRUE(driver.voice);
  ASSERT_FALSE(expected->empty());
  ASSERT_EQ(driver.voice->size(), expected->size());
  for (const auto& [path, module] : *expected) {
    SCOPED_TRACE(path);
    auto found = driver.voice->find(path);
    ASSERT_NE(found, driver.voice->end());
    ASSERT_EQ(found->second.size(), module.size());
    for (const auto& [name, t] : module) {
      SCOPED_TRACE(name);
      auto other = found->second.find(name);
      ASSERT_NE(other, found->second.end());
      ASSERT_EQ(other->second.shape(), t.shape());
      ASSERT_EQ(other->second.dtype(), t.dtype());
      const auto a = tensor::contiguous(t).value(), b = tensor::contiguous(other->second).value();
      EXPECT_EQ(std::memcmp(a.bytes(), b.bytes(), a.numel() * tensor::dtype_size(t.dtype())), 0);
    }
  }
}

}  // namespace
}  // namespace tovu::pipeline
