#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace tovu::desktop::worker {

// No digest is known for the model files, so a downloaded file is checked by
// its own format before it is put in place, which catches a body cut short,
// run long or joined from two versions. By the file's name:
// - ".safetensors": the header parses and the tensors it lists end exactly
//   where the file ends;
// - "config.yaml": it reads as a speech model configuration;
// - "tokenizer.model": it loads as the speech driver's tokenizer and, unless
//   it is the tokenizer's JSON form, its protobuf framing ends where the file
//   ends;
// - ".gguf": the header and the tensor table parse and every tensor's data
//   lies inside the file;
// - ".onnx": its protobuf framing ends where the file ends and it holds a
//   graph.
// Other files pass unchecked. Fails with the reason a file is not whole.
Status<> check_model_file(const std::filesystem::path& path, std::string_view file_name);

}  // namespace tovu::desktop::worker
