/*
 * Turns a given path into a folder path, following the first line of a regular file and passing
 * anything else through unchecked.
 */
#include "model_folder.h"

#include <filesystem>
#include <fstream>

namespace parakeet {

namespace fs = std::filesystem;

bool resolve_model_folder(const std::string& model_path, std::string& folder, std::string& error) {
  std::error_code ec;
  const fs::path given = model_path;
  // With `ec`, a path that cannot be examined counts as no regular file instead of throwing.
  if (!fs::is_regular_file(given, ec)) {
    // A folder, or nothing at all: the model folder check reports what is missing.
    folder = model_path;
    return true;
  }
  std::ifstream in(given, std::ios::binary);
  std::string line;
  if (!in) {
    error = "cannot read the speech model file " + model_path;
    return false;
  }
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) {
    error = "the speech model file " + model_path + " names no model folder";
    return false;
  }
  fs::path named = line;
  // For example, /m/a.gguf holding "en-us" gives /m/en-us.
  folder = (named.is_relative() ? given.parent_path() / named : named).string();
  return true;
}

}  // namespace parakeet
