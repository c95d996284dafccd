// libparakeet.so through the pipeline's binding, on speech made with flite.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "audio/wav_reader.h"
#include "parakeet_capi.h"
#include "pipeline/ffmpeg.h"
#include "pipeline/speech_engine.h"
#include "pipeline/speech_words.h"
#include "pipeline/transcribe_utterances.h"
#include "platform/process.h"
#include "testing/temp_dir.h"
#include "words_json.h"

namespace tovu::pipeline {
namespace {

namespace fs = std::filesystem;

const fs::path kEngine = TOVU_PARAKEET_LIB;
const fs::path kModel = TOVU_SPEECH_MODEL_DIR;
const fs::path kFfmpeg = "ffmpeg";
constexpr int32_t kRate = 16000;

// Speaks each text with flite into a vocals track like the separated one
// (44.1 kHz stereo): 0.7 s of silence, the parts with `pause` seconds between
// them, 0.8 s of silence. Returns its 16 kHz mono copy, made as the pipeline
// makes it.
fs::path make_speech(const fs::path& dir, const std::vector<std::string>& texts, double pause) {
  std::vector<std::string> args;
  std::string graph;
  for (size_t i = 0; i < texts.size(); ++i) {
    const fs::path part = dir / ("part" + std::to_string(i) + ".wav");
    auto spoken = platform::run_process("flite", {"-voice", "slt", "-t", texts[i], "-o", part});
    EXPECT_TRUE(spoken && spoken->exit_code == 0) << "flite failed";
    args.insert(args.end(), {"-i", part.string()});
    graph += fmt::format("[{}:a]apad=pad_dur={}[p{}];", i, i + 1 < texts.size() ? pause : 0.0, i);
  }
  for (size_t i = 0; i < texts.size(); ++i) graph += fmt::format("[p{}]", i);
  graph += fmt::format("concat=n={}:v=0:a=1,adelay=700,apad=pad_dur=0.8", texts.size());
  const fs::path vocals = dir / "vocals.wav", mono = dir / "vocals_mono16k.wav";
  args.insert(args.end(), {"-filter_complex", graph, "-ar", "44100", "-ac", "2", vocals.string()});
  auto made = run_ffmpeg(kFfmpeg, args);
  EXPECT_TRUE(made) << made.error().chain_text();
  auto copied = extract_audio(kFfmpeg, vocals, mono, kRate, 1);
  EXPECT_TRUE(copied) << copied.error().chain_text();
  return mono;
}

std::string joined(const std::vector<Word>& words) {
  std::string text;
  for (const Word& w : words) text += (text.empty() ? "" : " ") + w.w;
  return text;
}

TEST(Parakeet, RecognisesSpokenWordsWithTimesInsideTheClip) {
  testing::TempDir dir;
  auto audio =
      tovu::audio::read_wav_f32(make_speech(dir.path(), {"Hello there. Thank you very much."}, 0));
  ASSERT_TRUE(audio) << audio.error().chain_text();
  ASSERT_EQ(audio->sample_rate, static_cast<uint32_t>(kRate));
  const double seconds = static_cast<double>(audio->frames()) / kRate;

  auto api = bind_speech_engine(kEngine);
  ASSERT_TRUE(api) << api.error().chain_text();
  auto model = load_speech_model(*api, kModel);
  ASSERT_TRUE(model) << model.error().chain_text();
  auto json = transcribe_pcm_json(*model, audio->left, kRate);
  ASSERT_TRUE(json) << json.error().chain_text();
  auto words = parse_speech_json(*json);
  ASSERT_TRUE(words) << words.error().chain_text();

  EXPECT_EQ(joined(*words), "hello there thank you very much") << *json;
  double previous_end = 0.6;  // the speech starts after 0.7 s of silence
  for (const Word& w : *words) {
    EXPECT_GE(w.start, previous_end) << w.w;
    EXPECT_LT(w.start, w.end) << w.w;
    previous_end = w.end;
  }
  EXPECT_LE(previous_end, seconds - 0.5);  // and ends 0.8 s before the end
  // The sentence pause is far shorter than 0.6 s: one line.
  EXPECT_EQ(words_to_utterances(*words),
            (std::vector<Utterance>{{words->front().start, words->back().end, joined(*words)}}));
}

TEST(Parakeet, ALongPauseStartsANewUtterance) {
  testing::TempDir dir;
  const fs::path speech = make_speech(dir.path(), {"Hello there.", "Thank you very much."}, 1.2);
  auto lines = transcribe_utterances(kEngine, kModel, speech);
  ASSERT_TRUE(lines) << lines.error().chain_text();
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0].text, "hello there");
  EXPECT_EQ((*lines)[1].text, "thank you very much");
  EXPECT_GE((*lines)[1].start - (*lines)[0].end, 1.0);
}

// Each text spoken by flite, after a second of digital silence and then one
// after another with a second between them, and a second after the last;
// `spoken` gets each text's span in seconds.
std::vector<float> spoken_apart(const fs::path& dir, const std::vector<std::string>& texts,
                                std::vector<std::pair<double, double>>& spoken) {
  std::vector<float> track(kRate, 0.0f);
  for (const std::string& text : texts) {
    const fs::path part = dir / "part.wav";
    auto said = platform::run_process("flite", {"-voice", "slt", "-t", text, "-o", part});
    EXPECT_TRUE(said && said->exit_code == 0) << "flite failed";
    auto audio = tovu::audio::read_wav_first_channel(part);
    EXPECT_TRUE(audio && audio->sample_rate == static_cast<uint32_t>(kRate));
    spoken.emplace_back(static_cast<double>(track.size()) / kRate,
                        static_cast<double>(track.size() + audio->samples.size()) / kRate);
    track.insert(track.end(), audio->samples.begin(), audio->samples.end());
    track.insert(track.end(), kRate, 0.0f);
  }
  return track;
}

// The engine decodes a track in pieces on as many decoders as the process's
// CPUs allow; the words and their times must not depend on how many ran.
TEST(Parakeet, TheWordsDoNotDependOnHowManyDecodersRan) {
  testing::TempDir dir;
  std::vector<std::pair<double, double>> spoken;
  // Enough sound to keep several decoders busy.
  const std::vector<float> track =
      spoken_apart(dir.path(),
                   {"Hello there, thank you very much for coming to see us this evening.",
                    "The weather has been warm and bright for most of the summer.",
                    "We walked along the river until we reached the old stone bridge.",
                    "Thank you for watching this video, and see you again next week.",
                    "Good morning to all of you, and welcome to our little town."},
                   spoken);
  auto api = bind_speech_engine(kEngine);
  ASSERT_TRUE(api) << api.error().chain_text();
  // The engine counts the CPUs when it loads the model.
  auto transcribe_on = [&](const cpu_set_t& cpus) -> Result<std::string> {
    cpu_set_t saved;
    EXPECT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(sched_setaffinity(0, sizeof cpus, &cpus), 0);
    auto model = load_speech_model(*api, kModel);
    EXPECT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    if (!model) return model.error();
    return transcribe_pcm_json(*model, track, kRate);
  };
  cpu_set_t all, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  }
  auto alone = transcribe_on(one);
  ASSERT_TRUE(alone) << alone.error().chain_text();
  auto together = transcribe_on(all);
  ASSERT_TRUE(together) << together.error().chain_text();
  EXPECT_EQ(*together, *alone);

  // Every sentence is heard, each word where its sentence was spoken, and
  // the words come in the track's order whatever order the pieces ran in.
  auto words = parse_speech_json(*together);
  ASSERT_TRUE(words) << words.error().chain_text();
  std::vector<size_t> heard(spoken.size(), 0);
  double last_start = 0;
  for (const Word& w : *words) {
    EXPECT_GE(w.start, last_start) << w.w << " in " << *together;
    last_start = w.start;
    size_t s = 0;
    while (s < spoken.size() &&
           !(w.start >= spoken[s].first - 0.05 && w.end <= spoken[s].second + 0.05))
      ++s;
    ASSERT_LT(s, spoken.size()) << w.w << " " << w.start << "-" << w.end << " in " << *together;
    ++heard[s];
  }
  for (size_t s = 0; s < spoken.size(); ++s) EXPECT_GT(heard[s], 2u) << "sentence " << s;
}

TEST(Parakeet, ReportsWhatItCannotDo) {
  auto api = bind_speech_engine(kEngine);
  ASSERT_TRUE(api) << api.error().chain_text();
  EXPECT_EQ((*api)->abi_version(), 5);

  testing::TempDir dir;
  auto bad = load_speech_model(*api, dir.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ((*api)->last_error(nullptr),
            "not a pocketsphinx model folder: " + dir.path().string() + " (missing en-us/mdef)");

  auto model = load_speech_model(*api, kModel);
  ASSERT_TRUE(model) << model.error().chain_text();
  const std::vector<float> silence(kRate, 0.0f);
  auto quiet = transcribe_pcm_json(*model, silence, kRate);
  ASSERT_TRUE(quiet) << quiet.error().chain_text();
  EXPECT_EQ(*quiet, R"([{"words":[]}])");
  // An empty track (its sample pointer is null) has no words either.
  auto empty = transcribe_pcm_json(*model, std::vector<float>{}, kRate);
  ASSERT_TRUE(empty) << empty.error().chain_text();
  EXPECT_EQ(*empty, R"([{"words":[]}])");
  auto wrong_rate = transcribe_pcm_json(*model, silence, 8000);
  ASSERT_FALSE(wrong_rate);
  EXPECT_EQ(wrong_rate.error().chain_text(),
            "unsupported sample rate 8000 Hz (16000 Hz mono only)");

  // The entry points the pipeline never calls are there and fail.
  auto* m = static_cast<parakeet_model*>(model->handle());
  void* lib = dlopen(kEngine.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  auto path_json = reinterpret_cast<decltype(&parakeet_capi_transcribe_path_json)>(
      dlsym(lib, "parakeet_capi_transcribe_path_json"));
  auto stream_begin = reinterpret_cast<decltype(&parakeet_capi_stream_begin_lang)>(
      dlsym(lib, "parakeet_capi_stream_begin_lang"));
  auto stream_free = reinterpret_cast<decltype(&parakeet_capi_stream_free)>(
      dlsym(lib, "parakeet_capi_stream_free"));
  dlclose(lib);
  EXPECT_EQ(path_json(m, "x.wav"), nullptr);
  EXPECT_STREQ((*api)->last_error(m),
               "parakeet_capi_transcribe_path_json is not supported by this engine");
  EXPECT_EQ(stream_begin(m, kRate, nullptr), nullptr);
  EXPECT_STREQ((*api)->last_error(m),
               "parakeet_capi_stream_begin_lang is not supported by this engine");
  EXPECT_EQ(stream_free(nullptr), -1);
  EXPECT_STREQ((*api)->last_error(nullptr),
               "parakeet_capi_stream_free is not supported by this engine");
}

// A copy of the model folder (links to its files) in which `damaged`, a path
// inside it, is cut to its first `keep` bytes.
fs::path model_with_cut_file(const fs::path& dir, const fs::path& damaged, size_t keep) {
  const fs::path copy = dir / "model";
  for (const auto& entry : fs::recursive_directory_iterator(kModel)) {
    const fs::path inside = copy / fs::relative(entry.path(), kModel);
    if (entry.is_directory()) {
      fs::create_directories(inside);
    } else if (fs::relative(entry.path(), kModel) == damaged) {
      std::string bytes(keep, '\0');
      std::ifstream(entry.path(), std::ios::binary).read(bytes.data(), keep);
      std::ofstream(inside, std::ios::binary) << bytes;
    } else {
      fs::create_symlink(entry.path(), inside);
    }
  }
  return copy;
}

// The engine runs inside the user's program: a damaged model must come back
// as a failed load, never end the process, with pocketsphinx's reason, which
// the trial load reports also when pocketsphinx ends its process.
TEST(Parakeet, ADamagedModelFailsTheLoadAndTheHostLivesOn) {
  auto api = bind_speech_engine(kEngine);
  ASSERT_TRUE(api) << api.error().chain_text();
  struct Case {
    const char* file;
    size_t keep;
    std::string reason;  // {} is the model folder
  };
  const Case cases[] = {
      {"en-us/means", 1000, "Failed to read density data from file '{}/en-us/means'"},
      {"en-us/mdef", 0, "Empty file: {}/en-us/mdef"},
      {"en-us/transition_matrices", 1000,
       "Failed to read transition matrix 19 from '{}/en-us/transition_matrices'"},
      {"en-us/sendump", 1000, "Failed to read 5126 bytes from sendump"},
      // The number is whatever the read of an empty file left in memory.
      {"en-us.lm.bin", 0, "Wrong magic header size number N: {}/en-us.lm.bin is not a dump file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    testing::TempDir dir;
    const fs::path model = model_with_cut_file(dir.path(), c.file, c.keep);
    auto bad = load_speech_model(*api, model);
    ASSERT_FALSE(bad);
    EXPECT_EQ(
        std::regex_replace((*api)->last_error(nullptr), std::regex("number [0-9a-f]+"), "number N"),
        fmt::format("cannot load the pocketsphinx model in {} ({})", model.string(),
                    fmt::format(fmt::runtime(c.reason), model.string())));
  }
  EXPECT_TRUE(load_speech_model(*api, kModel));
}

// Every model file that loading or decoding reads, cut at several lengths: the
// load fails, or the model recognises a real clip (perhaps worse); the host
// process never ends.
class CutModelFile : public ::testing::TestWithParam<const char*> {};

TEST_P(CutModelFile, NeverEndsTheHost) {
  static testing::TempDir speech_dir;
  static const std::vector<float> speech = [] {
    auto read = tovu::audio::read_wav_first_channel(
        make_speech(speech_dir.path(), {"Hello there. Thank you very much."}, 0));
    EXPECT_TRUE(read) << read.error().chain_text();
    return read ? read->samples : std::vector<float>{};
  }();
  auto api = bind_speech_engine(kEngine);
  ASSERT_TRUE(api) << api.error().chain_text();
  const size_t size = fs::file_size(kModel / GetParam());
  for (size_t keep : {size_t{0}, size_t{1000}, size / 2, size - 1}) {
    if (keep >= size) continue;
    SCOPED_TRACE(keep);
    testing::TempDir dir;
    const fs::path model = model_with_cut_file(dir.path(), GetParam(), keep);
    auto loaded = load_speech_model(*api, model);
    if (!loaded) {
      const std::string text = (*api)->last_error(nullptr);
      EXPECT_TRUE(text.starts_with("cannot load the pocketsphinx model in " + model.string()))
          << text;
      continue;
    }
    auto json = transcribe_pcm_json(*loaded, speech, kRate);
    ASSERT_TRUE(json) << json.error().chain_text();
    EXPECT_TRUE(parse_speech_json(*json)) << *json;
  }
}

INSTANTIATE_TEST_SUITE_P(Parakeet, CutModelFile,
                         ::testing::Values("en-us/feat.params", "en-us/mdef", "en-us/means",
                                           "en-us/noisedict", "en-us/sendump",
                                           "en-us/transition_matrices", "en-us/variances",
                                           "en-us.lm.bin", "cmudict-en-us.dict"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// The lookups find the speech model as a file; its first line names the folder.
TEST(Parakeet, AModelFileNamesTheModelFolder) {
  auto api = bind_speech_engine(kEngine);
  ASSERT_TRUE(api) << api.error().chain_text();
  testing::TempDir dir;
  fs::create_directories(dir.path() / "models");
  fs::create_directory_symlink(kModel, dir.path() / "models" / "en-us");
  struct Case {
    std::string content;
    std::string error;  // empty when the model loads
  };
  const fs::path file = dir.path() / "models" / "speech-q8_0.gguf";
  const Case cases[] = {
      {kModel.string() + "\n", ""},
      {"en-us\r\nanything else\n", ""},
      {"en-us", ""},
      {"../models/en-us\n", ""},
      {"", "the speech model file " + file.string() + " names no model folder"},
      {"\nen-us\n", "the speech model file " + file.string() + " names no model folder"},
      {"nowhere\n", "not a pocketsphinx model folder: " + (dir.path() / "models/nowhere").string() +
                        " (missing en-us/mdef)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    auto model = load_speech_model(*api, file);
    if (c.error.empty()) {
      EXPECT_TRUE(model) << model.error().chain_text();
    } else {
      ASSERT_FALSE(model);
      EXPECT_EQ((*api)->last_error(nullptr), c.error);
    }
  }
}

TEST(ParakeetWordsJson, OneDocumentPerClipWithEscapedTexts) {
  EXPECT_EQ(parakeet::words_json({}), "[]");
  EXPECT_EQ(parakeet::words_json({{}, {{"a\"b\\c\x01", 0.25, 1.5}}}),
            R"([{"words":[]},{"words":[{"w":"a\"b\\c\u0001","start":0.250,"end":1.500}]}])");
}

// The engine runs inside programs that may switch to the user's locale (the
// desktop toolkit does); one with a decimal comma must not change its JSON.
TEST(ParakeetWordsJson, TimesIgnoreADecimalCommaLocale) {
  testing::TempDir dir;
  const fs::path source = dir.path() / "comma.src";
  std::ofstream(source) << "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \"\"\ngrouping -1\n"
                           "END LC_NUMERIC\n";
  auto made = platform::run_process("localedef",
                                    {"-c", "-i", source.string(), (dir.path() / "comma").string()});
  ASSERT_TRUE(made) << "localedef did not start";
  const char* old_path = getenv("LOCPATH");
  const std::string saved_path = old_path != nullptr ? old_path : "";
  setenv("LOCPATH", dir.path().c_str(), 1);
  const std::string saved_locale = setlocale(LC_NUMERIC, nullptr);
  const bool comma = setlocale(LC_NUMERIC, "comma") != nullptr;
  char c_formatted[8];
  std::snprintf(c_formatted, sizeof c_formatted, "%.1f", 0.5);
  const std::string json = parakeet::words_json({{{"a", 0.25, 1.5}}});
  setlocale(LC_NUMERIC, saved_locale.c_str());
  if (old_path != nullptr)
    setenv("LOCPATH", saved_path.c_str(), 1);
  else
    unsetenv("LOCPATH");
  ASSERT_TRUE(comma) << made->standard_error;
  ASSERT_STREQ(c_formatted, "0,5");  // the locale is in force
  EXPECT_EQ(json, R"([{"words":[{"w":"a","start":0.250,"end":1.500}]}])");
}

}  // namespace
}  // namespace tovu::pipeline
