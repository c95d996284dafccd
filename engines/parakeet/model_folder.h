#pragma once

#include <string>

namespace parakeet {

// The pocketsphinx model folder a model path names. A folder is the model
// folder itself; a regular file (the form in which the speech model is looked
// up and downloaded) holds the folder's path on its first line, relative to
// the file's own folder when relative. Fails with a reason in `error`.
bool resolve_model_folder(const std::string& model_path, std::string& folder, std::string& error);

}  // namespace parakeet
