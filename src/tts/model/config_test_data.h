#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace tovu::tts::model {

// testdata/config.yaml: a complete configuration as a model folder ships it.
inline const std::string& realistic_config_text() {
  static const std::string text = [] {
    std::ifstream in(TOVU_TEST_DATA_DIR "/config.yaml", std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }();
  return text;
}

}  // namespace tovu::tts::model
