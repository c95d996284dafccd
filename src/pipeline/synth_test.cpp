/*
 * Exercises folder lookup, voice loading and clip writing against real files in temporary folders.
 * Voice tests build small safetensors files from counting numbers, so each value reveals where it
 * came from after the axes are reordered. Failure tests compare whole error chains and also check
 * what must survive: the earlier voice, or an empty folder. The helpers at the top unwrap results
 * and create tensors and voice files for the tests that follow.
 */
#include "pipeline/synth.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string_view>
#include <utility>

#include "tensor/safetensors.h"
#include "testing/read_file.h"
#include "testing/temp_dir.h"

namespace tovu::pipeline {
namespace {

namespace fs = std::filesystem;
using tensor::DType;
using tensor::Shape;
using tensor::Tensor;
using tts::model::ModelState;

// Unwraps a result that the test expects to succeed. EXPECT_TRUE records a failure but does not
// stop, so value() is still called on a failed result.
template <typename R>
auto must(R&& r) {
  EXPECT_TRUE(r.ok());
  return std::forward<R>(r).value();
}

// Each element equals its flat index in row-major order, so a value read after slicing or
// permuting tells its original position.
Tensor f32_range(const Shape& shape) {
  std::vector<float> v(tensor::checked_element_count(shape).value());
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
  return must(tensor::from_vector(v, shape));
}

Tensor i64s(std::vector<int64_t> v, Shape shape) { return must(tensor::from_vector(v, shape)); }

// The file name is fixed, so each call in the same folder replaces the previous voice file. Tests
// that need a second file at the same time must name it themselves.
fs::path write_voice(const fs::path& dir, std::vector<std::pair<std::string, Tensor>> tensors) {
  fs::path path = dir / "voice_test.safetensors";
  EXPECT_TRUE(tensor::write_safetensors(path, tensors).ok());
  return path;
}

TEST(Synth, LanguageFoldersNeedAConfigFileAndCompleteOnesComeFirst) {
  testing::TempDir root;
  // Creates the model folder with config.yaml either as a regular file or, when as_file is false,
  // as a directory of that name.
  auto make = [&](const std::string& folder, bool as_file) {
    fs::create_directories(root.path() / folder);
    if (as_file) {
      std::ofstream(root.path() / folder / "config.yaml") << "x: 1\n";
    } else {
      fs::create_directories(root.path() / folder / "config.yaml");
    }
  };
  make("portuguese", false);
  make("portuguese_24l", false);
  // Both Portuguese folders exist, but their config.yaml is a directory, which must not count as a
  // configuration file.
  EXPECT_EQ(tts_language_dir("pt", root.path()), std::nullopt);
  make("spanish_24l", true);
  EXPECT_EQ(tts_language_dir("es", root.path()), "spanish_24l");
  // Now both Spanish folders have only a configuration, so neither is complete and the plain name
  // wins by order.
  make("spanish", true);
  EXPECT_EQ(tts_language_dir("es", root.path()), "spanish");
  make("english", true);
  EXPECT_EQ(tts_language_dir("en", root.path()), "english");
  // The English folder is present, so "EN", "e" and "eng" would find it if codes were matched
  // loosely. "ja" and the empty code are not in the table.
  for (const char* code : {"EN", "e", "eng", "ja", ""}) {
    EXPECT_EQ(tts_language_dir(code, root.path()), std::nullopt) << code;
  }
  // A complete folder comes before one that merely has a configuration.
  for (const char* file : {"tokenizer.model", "model.safetensors", "voice_alba.safetensors",
                           "voice_lola.safetensors"}) {
    // Checked before each file is added: as long as even one is missing, "spanish_24l" is
    // incomplete and "spanish" stays the answer. Only after the loop does the result change.
    EXPECT_EQ(tts_language_dir("es", root.path()), "spanish") << file;
    std::ofstream(root.path() / "spanish_24l" / file) << "x";
  }
  EXPECT_EQ(tts_language_dir("es", root.path()), "spanish_24l");
  EXPECT_EQ(must(tts_model_missing_error("spanish", "es")), "spanish");
  EXPECT_EQ(tts_model_missing_error(std::nullopt, "pt").error().chain_text(),
            "no LirraTTS model staged for 'pt'");
}

TEST(Synth, AVoiceFileBecomesAttentionState) {
  testing::TempDir dir;
  // Cache [2, batch 1, 4 positions, 2 heads, 3 wide]; offsets of 2 (with
  // ignored trailing entries), 0 and all 4 positions.
  const Shape cache_shape = {2, 1, 4, 2, 3};
  // 2 * 1 * 4 * 2 * 3 = 48 values: keys hold 0 to 23 and values hold 24 to 47.
  const Tensor cache = f32_range(cache_shape);
  struct Case {
    Tensor offset;
    size_t kept;
  };
  const Case cases[] = {{i64s({2, 9, 9}, {3}), 2}, {i64s({0}, {1}), 0}, {i64s({4}, {1}), 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kept);
    // The "extra/x" tensor must be ignored. It also shows that only the first slash separates the
    // module name from the tensor name.
    const fs::path path =
        write_voice(dir.path(), {{"transformer.layers.0.self_attn/cache", cache},
                                 {"transformer.layers.0.self_attn/offset", c.offset},
                                 {"transformer.layers.0.self_attn/extra/x", cache}});
    std::optional<ModelState> voice;
    ASSERT_TRUE(load_voice_state(voice, path).ok());
    ASSERT_EQ(voice->size(), 1u);
    const tts::model::ModuleState& m = voice->at("flow_lm.transformer.layers.0.self_attn");
    // The five entries are k_buf, v_buf, pos, l and head; a sixth would mean that the extra tensor
    // slipped in.
    EXPECT_EQ(m.size(), 5u);
    for (size_t which : {0, 1}) {
      const Tensor& buf = m.at(which == 0 ? "k_buf" : "v_buf");
      ASSERT_EQ(buf.shape(), (Shape{1, 2, c.kept, 3}));
      EXPECT_TRUE(buf.is_contiguous());
      const std::vector<float> got = must(tensor::to_flat_vec<float>(buf));
      // The loops follow the output order, heads before positions, while the expected value uses
      // the cache's strides: 24 per half, 6 per position, 3 per head. With 2 positions kept,
      // got[6] is head 1 at position 0 and must be 3.
      size_t i = 0;
      for (size_t h = 0; h < 2; ++h) {
        for (size_t p = 0; p < c.kept; ++p) {
          for (size_t d = 0; d < 3; ++d) {
            // The cache value at [which, 0, p, h, d] is its flat index.
            ASSERT_EQ(got[i++], static_cast<float>(which * 24 + p * 6 + h * 3 + d));
          }
        }
      }
    }
    EXPECT_EQ(must(tensor::scalar_value<uint32_t>(m.at("pos"))), c.kept);
    EXPECT_EQ(must(tensor::scalar_value<int64_t>(m.at("l"))), static_cast<int64_t>(c.kept));
    EXPECT_EQ(must(tensor::scalar_value<int64_t>(m.at("head"))), 0);
  }
}

TEST(Synth, MalformedVoiceFilesFailAndKeepThePreviousVoice) {
  testing::TempDir dir;
  const Tensor cache = f32_range({2, 1, 4, 2, 3});
  const Tensor one = i64s({1}, {1});
  const std::string module = "transformer.layers.0.self_attn";
  struct Case {
    std::vector<std::pair<std::string, Tensor>> tensors;
    std::string message;
  };
  // The cases go roughly in the order of the loader's checks: key names, required tensors, offset
  // type and content, then cache shape. In the select case the keys load and only index 1, the
  // values, fails. In the permute case the four-axis cache becomes [4, 2, 3] after select and [4,
  // 1, 3] after narrow, so an order of four axes cannot apply.
  const std::vector<Case> cases = {
      {{{"cache", cache}}, "voice state key without '/': cache"},
      {{{"a/b/c", cache}}, "unsupported voice-state module 'a' (no cache/offset)"},
      {{{module + "/cache", cache}},
       "unsupported voice-state module '" + module + "' (no cache/offset)"},
      {{{module + "/cache", cache}, {module + "/offset", i64s({1}, {1, 1})}},
       "to_vec1: expected 1 axes, got shape [1, 1]"},
      {{{module + "/cache", cache}, {module + "/offset", f32_range({1})}},
       "to_vec1: expected dtype i64, got f32"},
      {{{module + "/cache", cache}, {module + "/offset", i64s({}, {0})}},
       "voice-state module '" + module + "' has an empty offset"},
      {{{module + "/cache", cache}, {module + "/offset", i64s({5}, {1})}},
       "narrow: start 0 and length 5 exceed axis 1 of shape [1, 4, 2, 3]"},
      {{{module + "/cache", cache}, {module + "/offset", i64s({-1}, {1})}},
       "narrow: negative length -1 for axis 1 of shape [1, 4, 2, 3]"},
      {{{module + "/cache", f32_range({1, 1, 4, 2, 3})}, {module + "/offset", one}},
       "select: index 1 out of range for axis 0 of shape [1, 1, 4, 2, 3]"},
      {{{module + "/cache", f32_range({2, 4, 2, 3})}, {module + "/offset", one}},
       "permute: [0, 2, 1, 3] is not an order of the axes of shape [4, 1, 3]"},
      {{}, "empty voice state: " + (dir.path() / "voice_test.safetensors").string()},
  };
  // Has its own name because write_voice overwrites voice_test.safetensors for each case.
  const fs::path good = dir.path() / "good.safetensors";
  ASSERT_TRUE(
      tensor::write_safetensors(good, {{module + "/cache", cache}, {module + "/offset", one}})
          .ok());
  std::optional<ModelState> voice;
  ASSERT_TRUE(load_voice_state(voice, good).ok());
  // Holds on to the loaded key tensor so that the loop can compare storage with it.
  const Tensor kept = voice->at("flow_lm." + module).at("k_buf");
  for (const Case& c : cases) {
    const Status<> r = load_voice_state(voice, write_voice(dir.path(), c.tensors));
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().chain_text(), c.message);
    ASSERT_EQ(voice->size(), 1u);
    // Shared storage proves that the earlier voice was left in place; equal values alone would
    // also pass if it had been rebuilt.
    EXPECT_TRUE(voice->at("flow_lm." + module).at("k_buf").same_storage(kept));
  }
  const fs::path missing = dir.path() / "missing.safetensors";
  EXPECT_EQ(load_voice_state(voice, missing).error().chain_text(),
            "reading voice state " + missing.string() + ": No such file or directory (os error 2)");
  // A safetensors file starts with its header length as 8 little-endian bytes. Here these are the
  // characters "not a vo", which read as the huge number in the expected message.
  std::ofstream(dir.path() / "junk") << "not a voice file at all";
  EXPECT_EQ(load_voice_state(voice, dir.path() / "junk").error().chain(),
            (std::vector<std::string>{
                "reading voice state " + (dir.path() / "junk").string(),
                "invalid safetensors file: header length 8031642586990276462 is too large"}));
}

TEST(Synth, ReferenceVoicesComeFromTheEncoder) {
  // Starts with a recognizable state, so that the test can tell a kept voice from a replaced one.
  std::optional<ModelState> voice = ModelState{{"kept", {}}};
  const Status<> failed = load_reference_voice(
      [](const fs::path& p) -> Result<ModelState> {
        return error_from_format("cannot open {}", p.string());
      },
      voice, "ref.wav");
  EXPECT_EQ(failed.error().chain_text(),
            "embedding reference audio failed - the staged weights may be the no-cloning set "
            "(accept the terms at https://models.quillmere.example/lirra-tts and restage): "
            "cannot open ref.wav");
  EXPECT_TRUE(voice->contains("kept"));
  ASSERT_TRUE(load_reference_voice(
                  [](const fs::path&) -> Result<ModelState> {
                    return ModelState{{"new", {}}};
                  },
                  voice, "ref.wav")
                  .ok());
  EXPECT_TRUE(voice->contains("new"));
  // The new state replaces the old one as a whole; the two are not merged.
  EXPECT_FALSE(voice->contains("kept"));
}

TEST(Synth, ClipsAreNamedAndWrittenAs16BitMono) {
  // The index is padded to at least three digits, and longer numbers are not cut.
  EXPECT_EQ(utterance_clip_path("/w", "es", 7), fs::path("/w/utt_es_007.wav"));
  EXPECT_EQ(utterance_clip_path("/w", "es", 1234), fs::path("/w/utt_es_1234.wav"));

  testing::TempDir dir;
  const fs::path clip = utterance_clip_path(dir.path(), "de", 0);
  std::ofstream(clip) << "an older, longer file that the clip replaces";
  const std::vector<float> samples = {1.5f, 1.0f, 0.5f, 0.99999f, -1.0f, -2.0f};
  ASSERT_TRUE(write_clip_wav(clip, samples).ok());
  const std::string bytes = testing::read_file(clip);
  // The explicit length of 44 is needed because the literal contains zero bytes, where a plain C
  // string would end. The sizes are little-endian: 0x0c is 12 data bytes for 6 samples, 0x30 is
  // 48, the file size less 8, and 0x5dc0 is the rate of 24000.
  const std::string header(
      "RIFF\x30\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\xc0\x5d\0\0\x80\xbb\0\0"
      "\x02\0\x10\0data\x0c\0\0\0",
      44);
  ASSERT_EQ(bytes.size(), 44u + 12);
  EXPECT_EQ(bytes.substr(0, 44), header);
  // Samples are clamped to -1..1, scaled by 32767 and cut toward zero: 1.5 gives 32767, 0.5 gives
  // 16383 from 16383.5, and 0.99999 gives 32766 from about 32766.7. The lowest value is -32767,
  // not -32768.
  const int16_t expected[] = {32767, 32767, 16383, 32766, -32767, -32767};
  for (size_t i = 0; i < 6; ++i) {
    int16_t v;
    // Copying the bytes avoids reading an int16_t through a char pointer that may not be aligned.
    // The comparison expects a little-endian host, as WAV samples are little-endian.
    std::memcpy(&v, bytes.data() + 44 + 2 * i, 2);
    EXPECT_EQ(v, expected[i]) << i;
  }
  // A single entry means that the temporary file was renamed over the old clip and not left beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  const Status<> failed = write_clip_wav(dir.path() / "no" / "utt_de_001.wav", samples);
  // write_clip_wav adds no context of its own here, so the chain is just the system's message
  // without the path.
  EXPECT_EQ(failed.error().chain_text(), "No such file or directory (os error 2)");
}

TEST(Synth, AClipThatIsNotAllNumbersIsRefusedNotWrittenAsSilence) {
  testing::TempDir dir;
  const fs::path clip = utterance_clip_path(dir.path(), "de", 3);
  const float inf = std::numeric_limits<float>::infinity();
  const std::pair<float, std::string_view> cases[] = {
      {std::numeric_limits<float>::quiet_NaN(), "nan"}, {inf, "inf"}, {-inf, "-inf"}};
  for (const auto& [bad, shown] : cases) {
    SCOPED_TRACE(shown);
    // The bad value sits between two good ones, so the message must name sample 1, counted from 0.
    const Status<> refused = write_clip_wav(clip, std::vector<float>{0.25f, bad, 0.5f});
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error().chain_text(),
        fmt::format("cannot write {}: sample 1 is not a finite number ({})", clip.string(), shown));
    // Nothing that a later run could take for a finished clip.
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

}  // namespace
}  // namespace tovu::pipeline
