/*
 * Tests loading a model folder from disk and looking up text embeddings in a loaded model. Good
 * folders are written by write_test_model and checked for shapes and settings. For failures, each
 * case copies the tiny model's folder, spoils the copy, loads it and compares the start of the
 * error chain, which shows what was rejected and whether loading had got past reading the files.
 */
#include "tts/load_tts_model.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tensor/views.h"
#include "testing/read_file.h"
#include "testing/temp_dir.h"
#include "tts/embed_text_tokens.h"
#include "tts/model/testing/test_model.h"
#include "tts/tiny_model_for_tests.h"

namespace tovu::tts {
namespace {

namespace fs = std::filesystem;
using tensor::Tensor;

void write(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A folder that loads gives "loaded", which matches none of the expected starts, so a case that
// wrongly succeeds fails its comparison.
std::string load_error(const fs::path& folder) {
  auto loaded = load_tts_model(folder);
  return loaded ? "loaded" : loaded.error().chain_text();
}

TEST(LoadTtsModel, LoadsAFolderWithoutAVoice) {
  for (tensor::DType dtype : {tensor::DType::F32, tensor::DType::BF16}) {
    tovu::testing::TempDir dir;
    ASSERT_TRUE(model::testing::write_test_model(dir.path(), {.dtype = dtype}));
    auto loaded = load_tts_model(dir.path());
    ASSERT_TRUE(loaded) << loaded.error().chain_text();
    EXPECT_FALSE(loaded->voice_state);
    EXPECT_EQ(loaded->sample_rate, 24000u);
    EXPECT_EQ(loaded->flow_steps, 1u);
    EXPECT_EQ(loaded->conditioner.dim, 16u);
    EXPECT_EQ(loaded->conditioner.embed.shape(), (tensor::Shape{401, 16}));
    auto ids = loaded->conditioner.tokenizer->encode("Hello world.");
    ASSERT_TRUE(ids);
    EXPECT_FALSE(ids->empty());
  }
}

TEST(EmbedTextTokens, LooksUpRowsAndKeepsTheIdsShape) {
  const model::TTSModel& m = test::tiny_model();
  // No ids still give a rank 3 result, with a step axis of zero. These ids are I64 and those below
  // are uint32_t; both kinds are accepted.
  auto none = embed_text_tokens(m.conditioner, *tensor::zeros({1, 0}, tensor::DType::I64));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->shape(), (tensor::Shape{1, 0, 16}));

  auto five =
      embed_text_tokens(m.conditioner, *tensor::from_vector<uint32_t>({0, 7, 400, 7, 3}, {1, 5}));
  ASSERT_TRUE(five);
  EXPECT_EQ(five->shape(), (tensor::Shape{1, 5, 16}));
  const auto rows = *tensor::to_flat_vec<float>(*five);
  const auto table = *tensor::to_flat_vec<float>(m.conditioner.embed);
  for (size_t d = 0; d < 16; ++d) {
    // A row is 16 floats wide: position 1 holds id 7, so rows[16..31] must equal table[112..127].
    // Position 2 holds id 400, the highest one accepted.
    EXPECT_EQ(rows[1 * 16 + d], table[7 * 16 + d]);
    EXPECT_EQ(rows[2 * 16 + d], table[400 * 16 + d]);
  }

  auto outside = embed_text_tokens(m.conditioner, *tensor::from_vector<uint32_t>({401}, {1, 1}));
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().chain_text().find("out of range"), std::string::npos);
}

// A copy of the tiny folder with one file changed by `spoil`.
struct BadFolder {
  const char* what;
  std::function<void(const fs::path&)> spoil;
  // The error's text after "loading LirraTTS from <folder>: ", or the whole
  // text when the loading context is not expected.
  std::string expected_start;
  bool with_loading_context = true;
};

std::string file_text(const fs::path& path) { return tovu::testing::read_file(path); }

TEST(LoadTtsModel, BadFoldersNameTheFile) {
  const std::vector<BadFolder> cases = {
      {"missing tokenizer behind a broken config",
       [](const fs::path& f) {
         // Both faults are present, yet the missing tokenizer is the one reported, because all
         // files are read before the config is parsed.
         write(f / "config.yaml", "flow_lm: [");
         fs::remove(f / "tokenizer.model");
       },
       "reading {}/tokenizer.model: No such file or directory (os error 2)", false},
      {"truncated weights",
       [](const fs::path& f) {
         // The bytes are held in a string first, since write truncates the file when it opens it.
         const std::string w = file_text(f / "model.safetensors");
         write(f / "model.safetensors", w.substr(0, w.size() / 2));
       },
       "model.safetensors: "},
      {"weights file of a few bytes",
       [](const fs::path& f) { write(f / "model.safetensors", "abc"); }, "model.safetensors: "},
      {"tokenizer cut short",
       [](const fs::path& f) {
         const std::string t = file_text(f / "tokenizer.model");
         write(f / "tokenizer.model", t.substr(0, 7));
       },
       "tokenizer.model: "},
      {"empty tokenizer", [](const fs::path& f) { write(f / "tokenizer.model", ""); },
       "tokenizer.model: No vocabulary found in SentencePiece model"},
      {"config section of the wrong kind",
       [](const fs::path& f) {
         std::string c = file_text(f / "config.yaml");
         // Everything from the first "mimi:" on is replaced, so the section becomes a list where a
         // mapping is expected.
         c = c.substr(0, c.find("mimi:")) + "mimi: [1, 2]\n";
         write(f / "config.yaml", c);
       },
       "config.yaml: mimi: invalid type: "},
      {"two configuration documents",
       [](const fs::path& f) {
         write(f / "config.yaml", file_text(f / "config.yaml") + "---\nflow_lm: {}\n");
       },
       "config.yaml: "},
      {"text table of another size",
       [](const fs::path& f) {
         std::string c = file_text(f / "config.yaml");
         // 11 is the length of "n_bins: 400". The weights keep their size, so the mismatch shows
         // only when the conditioner is loaded from them, and that error is not wrapped in a file
         // name.
         c.replace(c.find("n_bins: 400"), 11, "n_bins: 300");
         write(f / "config.yaml", c);
       },
       "shape mismatch for flow_lm.conditioner.embed.weight"},
  };
  for (const BadFolder& bad : cases) {
    SCOPED_TRACE(bad.what);
    tovu::testing::TempDir dir;
    // Spoiling a copy keeps the shared tiny folder intact for the other cases and tests.
    fs::copy(test::tiny_model_folder(), dir.path(), fs::copy_options::recursive);
    bad.spoil(dir.path());
    const std::string folder = dir.path().string();
    std::string expected = bad.expected_start;
    if (bad.with_loading_context) {
      expected = "loading LirraTTS from " + folder + ": " + expected;
    } else {
      // Failures while reading carry the folder inside the text, so the two characters of the
      // placeholder give way to the path.
      expected.replace(expected.find("{}"), 2, folder);
    }
    const std::string error = load_error(dir.path());
    // Only the start is compared, as the rest comes from the parsers. An error shorter than
    // expected is taken whole and simply differs.
    EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
  }
}

}  // namespace
}  // namespace tovu::tts
