/*
 * Checks that the frames of a text's chunks are joined in order and that failures stop the work.
 * The joining is tested with scripted chunks that need no model, so the expected samples can be
 * written out by hand. The whole path from text to samples then runs on the tiny model, where the
 * sample count follows from the word count.
 */
#include "tts/generate_audio.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tts/tiny_model_for_tests.h"

namespace tovu::tts {
namespace {

using tensor::Tensor;

// Chunks whose frames are [1, 1, 2] tensors holding the chunk's index; the
// chunk named "fail" fails at its second frame, "none" ends at once.
struct ScriptedChunks {
  std::vector<std::string> started;

  ChunkStarter starter() {
    // The starter keeps a pointer to this object, which must outlive it.
    return [this](std::string chunk) -> FrameSource {
      started.push_back(chunk);
      // Taken after the push, so the first chunk has index 1.
      const auto index = static_cast<float>(started.size());
      // Shared because the closure below is not mutable and could not count down a plain captured
      // int.
      auto frames_left = std::make_shared<int>(chunk == "none" ? 0 : 2);
      return [chunk, index, frames_left]() -> FrameItem {
        // Tested before the countdown: the first call sees 2 and gives a frame, the second sees 1
        // and fails.
        if (chunk == "fail" && *frames_left == 1) return error_from_message("step failed");
        if ((*frames_left)-- <= 0) return std::optional<Tensor>();
        return std::optional<Tensor>(*tensor::from_vector<float>({index, index}, {1, 1, 2}));
      };
    };
  }
};

TEST(SpeakChunks, JoinsTheFramesOfEveryChunkInOrder) {
  ScriptedChunks chunks;
  auto samples = speak_chunks({"a", "none", "b"}, chunks.starter());
  ASSERT_TRUE(samples) << samples.error().chain_text();
  // Each chunk gives two frames of two samples. The empty chunk still takes index 2, so the values
  // jump from 1 to 3.
  EXPECT_EQ(*samples, (std::vector<float>{1, 1, 1, 1, 3, 3, 3, 3}));
}

TEST(SpeakChunks, AFailureEndsTheTextAndLaterChunksNeverStart) {
  ScriptedChunks chunks;
  auto samples = speak_chunks({"a", "b", "fail", "d"}, chunks.starter());
  ASSERT_FALSE(samples);
  EXPECT_EQ(samples.error().chain_text(), "step failed");
  EXPECT_EQ(chunks.started, (std::vector<std::string>{"a", "b", "fail"}));
}

TEST(SpeakChunks, NoFrameAtAllIsAnError) {
  ScriptedChunks chunks;
  auto samples = speak_chunks({"none", "none"}, chunks.starter());
  ASSERT_FALSE(samples);
  EXPECT_EQ(samples.error().chain_text(), "No audio generated");
}

TEST(GenerateAudio, NeedsAVoiceEvenForAnEmptyText) {
  model::TTSModel m = test::fresh_tiny_model();
  m.voice_state.reset();
  for (const char* text : {"", "Hello there."}) {
    auto samples = generate_audio(m, text);
    ASSERT_FALSE(samples);
    EXPECT_EQ(samples.error().chain_text(), "no voice set");
  }
}

TEST(GenerateAudio, SpeaksEachChunkUpToItsFrameLimitTheSameOnEveryCall) {
  const model::TTSModel& m = test::tiny_model();
  constexpr size_t kFrame = 1920;
  struct Case {
    const char* text;
    size_t frames;
  };
  for (const Case& c : {
           // Markup only: the one chunk "." of one word.
           Case{"[pause:2s]", 13 * 1 + 26},
           Case{"", 13 * 1 + 26},
           // Two sentences in one chunk: "Hello there. How are you?" counted
           // after its own preparation (five words).
           Case{"hello there. how are you?", 13 * 5 + 26},
       }) {
    SCOPED_TRACE(c.text);
    auto first = generate_audio(m, c.text);
    ASSERT_TRUE(first) << first.error().chain_text();
    // One word gives 39 frames, or 39 * 1920 = 74880 samples; five words give 91 frames, or
    // 174720.
    EXPECT_EQ(first->size(), c.frames * kFrame);
    auto second = generate_audio(m, c.text);
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);
  }
}

TEST(GenerateAudio, SpeaksInTheVoiceTheModelHolds) {
  model::TTSModel m = test::fresh_tiny_model();
  auto first = generate_audio(m, "Hello there.");
  ASSERT_TRUE(first) << first.error().chain_text();
  m.voice_state = test::tiny_voice(m, 4, -0.5);
  auto other = generate_audio(m, "Hello there.");
  ASSERT_TRUE(other) << other.error().chain_text();
  // The same text has the same frame limit in both voices, so the difference below lies in the
  // sample values and not in the length.
  ASSERT_EQ(first->size(), other->size());
  EXPECT_NE(*first, *other);
}

}  // namespace
}  // namespace tovu::tts
