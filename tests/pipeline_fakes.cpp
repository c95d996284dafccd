/*
 * Stands in for the three engines with cheap, predictable output: stems are scaled copies of the
 * mix, translations are prefixed texts, and speech is a steady tone. The translation and speech
 * engines hand out a Session or Model that holds a reference to its engine and records through it,
 * so the engine must outlive them. Switches such as fixed and block_frames are read during each
 * call, so a test can change them between runs.
 */
#include "pipeline_fakes.h"

#include <cmath>

#include "audio/wav_reader.h"

namespace tovu::testing {
namespace {

std::vector<float> scaled(const std::vector<float>& x, float gain) {
  std::vector<float> y(x.size());
  for (size_t i = 0; i < y.size(); ++i) y[i] = x[i] * gain;
  return y;
}

class Session : public pipeline::TranslationSession {
 public:
  explicit Session(FakeTranslation& owner) : owner_(owner) {}
  Result<pipeline::Translations> translate(std::string_view, const std::vector<std::string>& texts,
                                           ProgressFn& progress) override {
    // Fixed slots are returned as they are, whatever the number of texts, and without a progress
    // report.
    if (owner_.fixed) return *owner_.fixed;
    pipeline::Translations out;
    for (size_t i = 0; i < texts.size(); ++i) {
      out.push_back("ES: " + texts[i]);
      // Reports after each text, so two texts give 0.5 and 1. A false answer ends the loop but
      // keeps the texts done so far.
      if (!progress(Stage::Translate, static_cast<float>(i + 1) / texts.size())) break;
    }
    return out;
  }

 private:
  FakeTranslation& owner_;
};

class Model : public pipeline::TtsModel {
 public:
  explicit Model(FakeTts& owner) : owner_(owner) {}
  void set_voice_state(tts::model::ModelState) override { ++owner_.voices_set; }
  Result<tts::model::ModelState> encode_reference_voice(
      const std::filesystem::path&) const override {
    return error_from_message("no encoder in this model");
  }
  Result<std::vector<float>> generate_audio(std::string_view text) override {
    owner_.texts.emplace_back(text);
    // Counts spaces plus one: "ES: hello there" is 3 words, or 18000 samples, 0.75 s at 24 kHz.
    // Empty text still gives one word.
    size_t words = 1;
    for (char c : text) words += c == ' ';
    std::vector<float> samples(words * 6000);
    for (size_t i = 0; i < samples.size(); ++i) {
      samples[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 330.0 * i / 24000.0));
    }
    return samples;
  }
  uint32_t sample_rate() const override { return 24000; }

 private:
  FakeTts& owner_;
};

}  // namespace

Result<bool> FakeSeparation::separate(const std::filesystem::path& audio,
                                      const std::filesystem::path&, ProgressFn& progress,
                                      pipeline::StemSink& sink) {
  ++calls;
  TOVU_ASSIGN(audio::StereoBuffer mix, audio::read_wav_f32(audio));
  if (mix.frames() == 0) return error_from_message("empty input");
  std::vector<std::string_view> names = {"drums", "bass", "other", "vocals"};
  if (six_stems) names.insert(names.end(), {"guitar", "piano"});
  if (only_vocals) names = {"vocals"};
  std::vector<std::vector<float>> left, right;
  for (auto name : names) {
    // The background stems sum to 0.3 of the mix, or 0.5 with six stems.
    float gain = name == "vocals" ? 1.0f : 0.1f;
    left.push_back(scaled(mix.left, gain));
    right.push_back(scaled(mix.right, gain));
  }
  TOVU_TRY(sink.begin(names, mix.frames()));
  std::vector<pipeline::StemBlock> block(names.size());
  for (size_t at = 0, count = 0; at < mix.frames(); at += count) {
    const float done = static_cast<float>(at) / static_cast<float>(mix.frames());
    if (!progress(Stage::Separate, done)) return false;
    // With 100000 frames and blocks of 40000, the counts are 40000, 40000 and 20000. The block
    // size must be above zero for the loop to advance.
    count = std::min(block_frames, mix.frames() - at);
    for (size_t k = 0; k < names.size(); ++k) {
      block[k] = {std::span(left[k]).subspan(at, count), std::span(right[k]).subspan(at, count)};
    }
    TOVU_TRY(sink.write(block));
  }
  progress(Stage::Separate, 1.0f);
  return true;
}

Result<std::unique_ptr<pipeline::TranslationSession>> FakeTranslation::open(
    const std::filesystem::path&, const std::filesystem::path&, int32_t layers) {
  ++opens;
  gpu_layers = layers;
  return std::unique_ptr<pipeline::TranslationSession>(new Session(*this));
}

Result<std::unique_ptr<pipeline::TtsModel>> FakeTts::load_tts_model(const std::filesystem::path&) {
  ++loads;
  return std::unique_ptr<pipeline::TtsModel>(new Model(*this));
}

}  // namespace tovu::testing
