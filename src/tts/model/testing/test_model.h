#pragma once

// Complete speech model folders with seeded random weights, for tests,
// benchmarks and the demo. The weight names are written out here from the
// model file format, not taken from the builders, so that a builder that
// looks up a wrong name fails against these folders.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/result.h"
#include "tensor/tensor.h"
#include "tts/model/config.h"
#include "tts/model/tts_model.h"

namespace tovu::tts::model::testing {

enum class TestModelSize {
  // A few kilobytes of weights: every layer present, every width small.
  Tiny,
  // The widths and depths of the downloaded models.
  Realistic,
  // The realistic model with a flow language model of 24 layers.
  Deep,
};

struct TestModelOptions {
  TestModelSize size = TestModelSize::Tiny;
  // The element type of model.safetensors: f32, f16 or bf16.
  tensor::DType dtype = tensor::DType::F32;
  // The folder gets "voice_" + voice + ".safetensors".
  std::string voice = "alba";
  uint32_t seed = 1;
};

using NamedTensors = std::vector<std::pair<std::string, tensor::Tensor>>;

// The config.yaml text of a size, and the record read from it.
std::string test_model_config_text(TestModelSize size);
Config test_model_config(TestModelSize size);

// Every tensor of model.safetensors for the configuration, in name order: the
// flow language model, its text embedding, the speaker projection, the voice's
// leading embedding when configured, and the codec. Scaled so that a frame's
// activations stay finite and its end-of-speech logit stays below the
// threshold.
NamedTensors test_model_weights(const Config& config, uint32_t seed, tensor::DType dtype);

// A root scope over test_model_weights, without going through a file.
WeightScope test_model_scope(const Config& config, uint32_t seed, tensor::DType dtype);

// A voice file's tensors: for each flow-LM transformer layer a key/value
// cache [2, 1, positions, heads, head width] and its offset.
NamedTensors test_voice_tensors(const Config& config, size_t positions, uint32_t seed);

// The bytes of a small SentencePiece tokenizer model with byte fallback.
std::string_view test_tokenizer_model();

// Writes config.yaml, model.safetensors, tokenizer.model and one voice file
// into `folder`, which is created when missing.
Status<> write_test_model(const std::filesystem::path& folder, const TestModelOptions& options);

// The network half of loading a folder: config.yaml and model.safetensors
// through the text embedding table and build_tts_model, without a tokenizer.
Result<TTSModel> load_test_network(const std::filesystem::path& folder);

}  // namespace tovu::tts::model::testing
