#include "tts/load_tts_model.h"

#include <fmt/format.h>

#include <utility>

#include "common/text.h"
#include "tensor/safetensors.h"
#include "tts/model/config_error.h"
#include "tts/model/text_conditioner.h"
#include "tts/model/weight_scope.h"
#include "tts/model_files.h"
#include "tts/tokenizer_file.h"

namespace tovu::tts {
namespace {

// A file's parse failure, named by the file so a bad folder shows which one.
Error in_file(std::string_view name, Error cause) {
  return error_with_context(name, std::move(cause));
}

Result<model::TTSModel> build_from_files(ModelFiles files) {
  auto config = model::deserialize_config(files.config);
  if (!config) return in_file("config.yaml", model::wrap_yaml_error(config.error()));
  // The tensors view the file's bytes where they were read: a copy of a
  // large model costs as much as reading it.
  auto tensors = tensor::adopt_safetensors(std::move(files.weights));
  if (!tensors) return in_file("model.safetensors", tensor::wrap_tensor_error(tensors.error()));
  const model::WeightScope root = model::root_weight_scope(std::move(tensors).value());

  auto tokenizer = load_tokenizer(files.tokenizer);
  if (!tokenizer) return in_file("tokenizer.model", std::move(tokenizer).error());
  TOVU_ASSIGN(model::LookupTableConditioner conditioner,
              model::load_text_conditioner(config->flow_lm.lookup_table, root,
                                           std::move(tokenizer).value()));
  return model::build_tts_model(std::move(config).value(), std::move(conditioner), root);
}

}  // namespace

Result<model::TTSModel> load_tts_model(const std::filesystem::path& folder) {
  TOVU_ASSIGN(ModelFiles files, read_model_files(folder));
  Result<model::TTSModel> loaded = build_from_files(std::move(files));
  if (!loaded) {
    return error_with_context(fmt::format("loading LirraTTS from {}", utf8_lossy(folder.string())),
                              std::move(loaded).error());
  }
  loaded->voice_state.reset();
  return loaded;
}

}  // namespace tovu::tts
