#include "tts/speak_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tensor/thread_pool.h"
#include "tts/generate_audio.h"
#include "tts/tiny_model_for_tests.h"

namespace tovu::tts {
namespace {

using Clips = std::map<size_t, std::vector<float>>;

// Lines of one to five words; the fourth and fifth are spoken in two chunks
// each (the tokenizer of the tiny model gives about a token a letter).
const std::vector<std::string> kTexts = {
    "Hello there.",
    "One two three four five.",
    "A.",
    "Supercalifragilistic expialidocious yes. Another one here.",
    "Abcdefghijklmnopqrstuvwxyzabcdefghij klmno. Pqrstuvwxyz.",
    "Good bye.",
};

// The clips of `texts` spoken `width` chunks at a time, each chunk's noise
// seeded by its text's place in kTexts and its own place in the text.
Clips speak(const model::TTSModel& m, const std::vector<size_t>& texts, size_t width) {
  std::vector<std::string> chosen;
  for (size_t t : texts) chosen.push_back(kTexts[t]);
  SpeakLinesOptions options;
  options.width = width;
  options.noise = [&](size_t line, size_t chunk) {
    return NoiseStream(1000 * texts[line] + chunk);
  };
  Clips clips;
  auto spoken = speak_lines(
      m, chosen,
      [&](size_t line, std::vector<float> samples) -> Status<> {
        EXPECT_FALSE(clips.contains(texts[line]));
        clips[texts[line]] = std::move(samples);
        return {};
      },
      options);
  EXPECT_TRUE(spoken) << spoken.error().chain_text();
  return clips;
}

TEST(SpeakLines, EachLineIsTheClipMadeAloneOnAnyThreadCount) {
  model::TTSModel cold = test::fresh_tiny_model();
  model::TTSModel warm = test::fresh_tiny_model();
  warm.temperature = 0.7f;
  // Ends of speech at different frames: every step of a line of this model
  // signals it.
  model::TTSModel ending = test::fresh_tiny_model();
  ending.eos_threshold = -1e30f;
  const std::vector<size_t> all = {0, 1, 2, 3, 4, 5};
  const size_t before = tensor::thread_count();
  for (const model::TTSModel* m : {&cold, &warm, &ending}) {
    Clips alone;
    for (size_t t : all) alone[t] = speak(*m, {t}, 1).at(t);
    if (m->temperature == 0.0f) {
      for (size_t t : all) {
        auto spoken = generate_audio(*m, kTexts[t]);
        ASSERT_TRUE(spoken) << spoken.error().chain_text();
        EXPECT_EQ(*spoken, alone.at(t)) << kTexts[t];
      }
    }
    for (size_t threads : {1, 3}) {
      tensor::set_thread_count(threads);
      for (size_t width : {3, 6}) {
        SCOPED_TRACE(::testing::Message() << "temperature " << m->temperature << ", " << threads
                                          << " threads, " << width << " lines");
        EXPECT_EQ(speak(*m, all, width), alone);
      }
    }
  }
  tensor::set_thread_count(before);
}

// Chunks spoken by the tiny model, except the chunk "Fail." whose
// preparation fails.
FrameSequence start_or_fail(const model::TTSModel& m, std::string chunk) {
  if (chunk == "Fail.") return FrameSequence(error_from_message("cannot prepare"));
  return start_chunk_generation(m, std::move(chunk), *m.voice_state);
}

TEST(SpeakLines, TheFirstFailureEndsTheRun) {
  const model::TTSModel& m = test::tiny_model();
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    size_t width;
    // The sink fails at this call.
    size_t failing_call;
    std::string error;
    // Lines handed over, and the chunks started, at most.
    std::vector<size_t> sunk;
    std::vector<std::string> started;
  };
  // "A." is spoken in 39 frames, "Hello there." in 52.
  for (const Case& c : {
           // All chunks are prepared at once: none is spoken.
           Case{"a chunk",
                {"A.", "Hello there.", "Fail."},
                4,
                9,
                "cannot prepare",
                {},
                {"A.", "Hello there.", "Fail."}},
           // One chunk after the other: the line after it never starts.
           Case{"a later chunk",
                {"A.", "Fail.", "B."},
                1,
                9,
                "cannot prepare",
                {0},
                {"A.", "Fail."}},
           Case{"the sink",
                {"A.", "Hello there.", "A."},
                4,
                0,
                "disk full",
                {0},
                {"A.", "Hello there.", "A."}},
       }) {
    SCOPED_TRACE(c.name);
    SpeakLinesOptions options;
    options.width = c.width;
    std::vector<std::string> started;
    std::mutex starting;
    // Chunks are prepared side by side.
    options.start_chunk = [&](std::string chunk) {
      {
        std::lock_guard<std::mutex> one_at_a_time(starting);
        started.push_back(chunk);
      }
      return start_or_fail(m, std::move(chunk));
    };
    std::vector<size_t> sunk;
    auto spoken = speak_lines(
        m, c.texts,
        [&](size_t line, std::vector<float>) -> Status<> {
          sunk.push_back(line);
          if (sunk.size() == c.failing_call + 1) return error_from_message("disk full");
          return {};
        },
        options);
    ASSERT_FALSE(spoken);
    EXPECT_EQ(spoken.error().chain_text(), c.error);
    // A line that ends in the same round as the failure may be handed over
    // first.
    EXPECT_LE(sunk.size(), c.sunk.size());
    EXPECT_TRUE(std::equal(sunk.begin(), sunk.end(), c.sunk.begin()));
    std::sort(started.begin(), started.end());
    std::vector<std::string> most = c.started;
    std::sort(most.begin(), most.end());
    EXPECT_EQ(started, most);
  }
}

TEST(SpeakLines, NeedsAVoiceAndSomeAudio) {
  model::TTSModel m = test::fresh_tiny_model();
  SpeakLinesOptions options;
  options.start_chunk = [&](std::string chunk) {
    FrameSequence frames = start_chunk_generation(m, std::move(chunk), *m.voice_state);
    frames.generator()->max_frames = 0;
    return frames;
  };
  int sunk = 0;
  const LineSink sink = [&](size_t, std::vector<float>) -> Status<> {
    ++sunk;
    return {};
  };
  auto silent = speak_lines(m, std::vector<std::string>{"Hello. There."}, sink, options);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().chain_text(), "No audio generated");
  m.voice_state.reset();
  auto voiceless = speak_lines(m, std::vector<std::string>{""}, sink);
  ASSERT_FALSE(voiceless);
  EXPECT_EQ(voiceless.error().chain_text(), "no voice set");
  EXPECT_EQ(sunk, 0);
}

}  // namespace
}  // namespace tovu::tts
