#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "tts/model/config_error.h"

namespace tovu::tts::model {

// The records of a speech model's config.yaml. Keys are listed in the file's
// declaration order, which is also the order missing keys are reported in.
// Numbers keep their full width here; layers narrow them where they use them.

struct FlowConfig {
  uint64_t dim = 0;
  uint64_t depth = 0;
};

struct FlowLMTransformerConfig {
  uint64_t hidden_scale = 0;
  uint64_t max_period = 0;
  uint64_t d_model = 0;
  uint64_t num_heads = 0;
  uint64_t num_layers = 0;
};

struct LookupTableConfig {
  uint64_t dim = 0;
  uint64_t n_bins = 0;
  std::string tokenizer;
  std::string tokenizer_path;
};

struct FlowLMConfig {
  std::string dtype;
  FlowConfig flow;
  FlowLMTransformerConfig transformer;
  LookupTableConfig lookup_table;
  std::optional<std::string> weights_path;
  bool insert_bos_before_voice = false;
};

struct SEANetConfig {
  uint64_t dimension = 0;
  uint64_t channels = 0;
  uint64_t n_filters = 0;
  uint64_t n_residual_layers = 0;
  std::vector<uint64_t> ratios;
  uint64_t kernel_size = 0;
  uint64_t residual_kernel_size = 0;
  uint64_t last_kernel_size = 0;
  uint64_t dilation_base = 0;
  std::string pad_mode;
  uint64_t compress = 0;
};

struct MimiTransformerConfig {
  uint64_t d_model = 0;
  uint64_t input_dimension = 0;
  std::vector<uint64_t> output_dimensions;
  uint64_t num_heads = 0;
  uint64_t num_layers = 0;
  double layer_scale = 0.0;
  uint64_t context = 0;
  double max_period = 10000.0;
  uint64_t dim_feedforward = 0;
};

struct QuantizerConfig {
  uint64_t dimension = 0;
  uint64_t output_dimension = 0;
};

struct MimiConfig {
  std::string dtype;
  uint64_t sample_rate = 0;
  uint64_t channels = 0;
  double frame_rate = 0.0;
  std::optional<uint64_t> inner_dim;
  std::optional<uint64_t> outer_dim;
  SEANetConfig seanet;
  MimiTransformerConfig transformer;
  QuantizerConfig quantizer;
  std::optional<std::string> weights_path;
};

struct Config {
  FlowLMConfig flow_lm;
  MimiConfig mimi;
  std::optional<std::string> weights_path;
  std::optional<std::string> weights_path_without_voice_cloning;
};

// Reads the whole text of config.yaml. The text must hold exactly one YAML
// document. Unknown keys are skipped with their values; known keys must not
// repeat and must hold a value of their kind.
Result<Config, ConfigError> deserialize_config(std::string_view text);

}  // namespace tovu::tts::model
