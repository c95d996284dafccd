/*
 * Makes a whole speech model from a size, a seed and a dtype, in memory or as a folder, and loads
 * such a folder back as a network. The config text comes first: it is parsed, and the parsed
 * config then gives the shapes of the weights and of the voice tensors, so the parts agree with
 * one another. write_test_model puts these out as separate files. load_test_network reads back
 * only the config and the weights directly.
 */
#include "tts/model/testing/test_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "tensor/safetensors.h"
#include "tts/model/codec_test_model.h"
#include "tts/model/testing/embedded_files.h"
#include "tts/model/text_conditioner.h"

namespace tovu::tts::model::testing {
namespace {

using tensor::DType;
using tensor::Tensor;
using test::RandomWeights;

// Prompt positions of the voice file of each size.
constexpr size_t kTinyVoicePositions = 6;
// Serves the deep size too, since write_test_model singles out only the tiny one.
constexpr size_t kRealisticVoicePositions = 125;
// Flow language model layers of the deep size.
constexpr size_t kDeepLayers = 24;

// Every weight of the flow language model, by the names of the model file.
void add_flow_lm_weights(RandomWeights& w, const FlowLMConfig& c, size_t latent) {
  const size_t width = c.flow.dim, d = c.transformer.d_model;
  // The weight is stored as {out, in}, output width first, while the arguments come in the order
  // in, out.
  auto linear = [&](const std::string& name, size_t in, size_t out) {
    w.weight(name + ".weight", {out, in});
    w.add(name + ".bias", {out}, 0.1f, 0.0f);
  };
  const std::string net = "flow_lm.flow_net";
  for (size_t i = 0; i < 2; ++i) {
    const std::string embed = fmt::format("{}.time_embed.{}", net, i);
    linear(embed + ".mlp.0", 256, width);
    linear(embed + ".mlp.2", width, width);
    w.add(embed + ".mlp.3.alpha", {width}, 0.2f, 1.0f);
  }
  linear(net + ".cond_embed", d, width);
  linear(net + ".input_proj", latent, width);
  for (size_t i = 0; i < c.flow.depth; ++i) {
    const std::string block = fmt::format("{}.res_blocks.{}", net, i);
    w.add(block + ".in_ln.weight", {width}, 0.2f, 1.0f);
    w.add(block + ".in_ln.bias", {width}, 0.1f, 0.0f);
    linear(block + ".mlp.0", width, width);
    linear(block + ".mlp.2", width, width);
    // Three times the width here, but twice in the final layer below: a width of 16 gives 48 and
    // 32 outputs.
    linear(block + ".adaLN_modulation.1", width, 3 * width);
  }
  linear(net + ".final_layer.linear", width, latent);
  linear(net + ".final_layer.adaLN_modulation.1", width, 2 * width);

  // The feed-forward width is a multiple of the model width: the tiny size has 16 × 2 = 32.
  test::add_transformer_layers(w, "flow_lm.transformer", d, d * c.transformer.hidden_scale,
                               c.transformer.num_layers, false);

  w.weight("flow_lm.input_linear.weight", {d, latent});
  w.add("flow_lm.out_norm.weight", {d}, 0.2f, 1.0f);
  w.add("flow_lm.out_norm.bias", {d}, 0.1f, 0.0f);
  // A logit near -10, far below the end-of-speech threshold of -4, so that
  // generation runs to its frame limit.
  w.add("flow_lm.out_eos.weight", {1, d}, 0.5f / static_cast<float>(d), 0.0f);
  w.add("flow_lm.out_eos.bias", {1}, 0.5f, -10.0f);
  w.add("flow_lm.bos_emb", {latent}, 1.0f, 0.0f);
  w.add("flow_lm.emb_mean", {latent}, 0.5f, 0.0f);
  w.add("flow_lm.emb_std", {latent}, 0.2f, 1.0f);
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // Inserting a stream buffer that yields no characters sets the fail bit, so an empty file is
  // reported as an error as well as one that cannot be opened.
  if (!(in && text << in.rdbuf())) {
    return error_with_context(fmt::format("reading {}", path.string()), wrap_io_error(errno));
  }
  return text.str();
}

Status<> write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    return error_with_context(fmt::format("writing {}", path.string()), wrap_io_error(errno));
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Saved at once, because fclose may overwrite errno.
  const int code = errno;
  // fclose stands first so that it runs even after a short write and the handle is not leaked. Its
  // result matters too: buffered bytes may reach the disk only here. The error reported is the
  // write's own if that failed, otherwise the close's.
  if (std::fclose(f) != 0 || !written) {
    return error_with_context(fmt::format("writing {}", path.string()),
                              wrap_io_error(written ? errno : code));
  }
  return {};
}

// Turns the deserializer's error into this module's error type, so that callers can pass it on
// with TOVU_ASSIGN.
Result<Config> parse_config(std::string_view text) {
  auto config = deserialize_config(text);
  if (!config) return error_from_message(config.error().text());
  return std::move(config).value();
}

}  // namespace

std::string test_model_config_text(TestModelSize size) {
  if (size == TestModelSize::Realistic) return std::string(embedded_realistic_config());
  if (size == TestModelSize::Deep) {
    // The flow language model's layer count is the first in the file.
    std::string text(embedded_realistic_config());
    const std::string layers = "num_layers: ";
    // Points just past the key, so the replacement covers the old number up to the line break and
    // leaves the rest of the text as it was.
    const size_t at = text.find(layers) + layers.size();
    return text.replace(at, text.find('\n', at) - at, std::to_string(kDeepLayers));
  }
  // The tiny codec of the codec tests behind a tiny flow language model whose
  // text embedding covers every piece of the test tokenizer.
  const std::string codec = test::tiny_codec_config_text();
  // The codec text is joined on from its "mimi:" key; whatever stands before that key is dropped,
  // and the flow_lm section is the one written here.
  return R"(flow_lm:
  dtype: float32
  flow: {dim: 16, depth: 2}
  transformer: {hidden_scale: 2, max_period: 10000, d_model: 16, num_heads: 2, num_layers: 2}
  lookup_table: {dim: 16, n_bins: 400, tokenizer: sentencepiece, tokenizer_path: tokenizer.model}
)" + codec.substr(codec.find("mimi:"));
}

Config test_model_config(TestModelSize size) {
  auto config = parse_config(test_model_config_text(size));
  if (!config) {
    // The texts are fixed: a failure is a fault in this file.
    fmt::print(stderr, "test model configuration: {}\n", config.error().chain_text());
    std::abort();
  }
  return std::move(config).value();
}

NamedTensors test_model_weights(const Config& config, uint32_t seed, DType dtype) {
  tensor::TensorMap tensors = test::codec_weights(config.mimi, seed, dtype);
  // Adds to the map that already holds the codec weights. The offset gives this generator another
  // seed than the codec's: seed 1 becomes 1000004. The sum is unsigned and wraps for very large
  // seeds.
  RandomWeights w(tensors, seed + 1000003, dtype);
  const FlowLMConfig& lm = config.flow_lm;
  const size_t d = lm.transformer.d_model;
  add_flow_lm_weights(w, lm, config.mimi.quantizer.dimension);
  // One row more than n_bins: the tiny size's 400 bins need 401 rows.
  w.add("flow_lm.conditioner.embed.weight", {lm.lookup_table.n_bins + 1, lm.lookup_table.dim}, 1.0f,
        0.0f);
  // Maps voice columns to the model width d. The column count is the codec's inner_dim if it is
  // set, otherwise the quantizer's output dimension.
  w.weight("flow_lm.speaker_proj_weight",
           {d, config.mimi.inner_dim.value_or(config.mimi.quantizer.output_dimension)});
  if (lm.insert_bos_before_voice) w.add("flow_lm.bos_before_voice", {1, 1, d}, 1.0f, 0.0f);

  NamedTensors named(tensors.begin(), tensors.end());
  // Sorting by name makes the list's order independent of the map's iteration order.
  std::sort(named.begin(), named.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return named;
}

// Gives the same weights that write_test_model stores for this config, seed and dtype, without
// going through a file.
WeightScope test_model_scope(const Config& config, uint32_t seed, DType dtype) {
  tensor::TensorMap tensors;
  for (auto& [name, t] : test_model_weights(config, seed, dtype)) tensors.emplace(name, t);
  return root_weight_scope(std::move(tensors));
}

NamedTensors test_voice_tensors(const Config& config, size_t positions, uint32_t seed) {
  const FlowLMTransformerConfig& t = config.flow_lm.transformer;
  tensor::TensorMap tensors;
  RandomWeights w(tensors, seed, DType::F32);
  NamedTensors named;
  for (size_t i = 0; i < t.num_layers; ++i) {
    const std::string module = fmt::format("transformer.layers.{}.self_attn", i);
    // The model width is split over the heads: the tiny size with 6 positions has the shape {2, 1,
    // 6, 2, 8}. The values are F32 whatever dtype the weights have.
    w.add(module + "/cache", {2, 1, positions, t.num_heads, t.d_model / t.num_heads}, 1.0f, 0.0f);
    named.emplace_back(module + "/cache", tensors.at(module + "/cache"));
    // A single int64 that equals the cache's third dimension; the two must change together.
    named.emplace_back(
        module + "/offset",
        tensor::from_vector(std::vector<int64_t>{static_cast<int64_t>(positions)}, {1}).value());
  }
  return named;
}

std::string_view test_tokenizer_model() { return embedded_tokenizer_model(); }

Status<> write_test_model(const std::filesystem::path& folder, const TestModelOptions& options) {
  std::error_code ec;
  // A folder that already exists is no error, so a model can be written over an earlier one.
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return error_with_context(fmt::format("creating {}", folder.string()),
                              wrap_io_error(ec.value()));
  }
  const std::string config_text = test_model_config_text(options.size);
  // Parsed before any file is written, and the same text is then stored, so the weights have the
  // shapes that config.yaml describes. A failure further down leaves the files written so far in
  // place.
  TOVU_ASSIGN(const Config config, parse_config(config_text));
  TOVU_TRY(write_file(folder / "config.yaml", config_text));
  TOVU_TRY(write_file(folder / "tokenizer.model", test_tokenizer_model()));
  auto written = tensor::write_safetensors(folder / "model.safetensors",
                                           test_model_weights(config, options.seed, options.dtype));
  if (!written) return tensor::wrap_tensor_error(std::move(written).error());
  const size_t positions =
      options.size == TestModelSize::Tiny ? kTinyVoicePositions : kRealisticVoicePositions;
  auto voice =
      tensor::write_safetensors(folder / fmt::format("voice_{}.safetensors", options.voice),
                                test_voice_tensors(config, positions, options.seed + 7));
  if (!voice) return tensor::wrap_tensor_error(std::move(voice).error());
  return {};
}

Result<TTSModel> load_test_network(const std::filesystem::path& folder) {
  TOVU_ASSIGN(const std::string text, read_text_file(folder / "config.yaml"));
  TOVU_ASSIGN(Config config, parse_config(text));
  TOVU_ASSIGN(tensor::TensorMap tensors,
              tensor::wrap_tensor_result(tensor::read_safetensors(folder / "model.safetensors")));
  const WeightScope root = root_weight_scope(std::move(tensors));
  TOVU_ASSIGN(LookupTableConditioner conditioner,
              load_text_conditioner(config.flow_lm.lookup_table, root, nullptr));
  // The config is given up only in this last step, because loading the conditioner still reads its
  // lookup table. Conditioner and network take their weights from the same root scope.
  return build_tts_model(std::move(config), std::move(conditioner), root);
}

}  // namespace tovu::tts::model::testing
