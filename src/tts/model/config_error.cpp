/*
 * Creates configuration read errors and turns them into text. Builders for value errors leave
 * position and path empty for the reader that knows the node, while YAML errors arrive with their
 * own mark and the root path. wrap_yaml_error keeps just the rendered text.
 */
#include "tts/model/config_error.h"

#include "tts/model/yaml_scalar.h"

namespace tovu::tts::model {

std::string ConfigError::text() const {
  std::string out;
  if (position && path != ".") out = path + ": ";
  out += message;
  if (position && (position->line != 0 || position->column != 0)) {
    out += fmt::format(" at line {} column {}", position->line + 1, position->column + 1);
  }
  return out;
}

ConfigError config_error(std::string message) { return ConfigError{std::move(message), {}, {}}; }

ConfigError config_invalid_type(const YamlNode& found, std::string_view expected) {
  return config_error(
      fmt::format("invalid type: {}, expected {}", describe_yaml_value(found), expected));
}

ConfigError config_error_expected_null(std::string_view value) {
  return config_error(fmt::format("invalid value: {}, expected null", describe_yaml_string(value)));
}

ConfigError config_error_from_yaml(const YamlError& error) {
  return ConfigError{error.message, error.mark, "."};
}

Error wrap_yaml_error(const ConfigError& error) { return Error(error.text()); }

}  // namespace tovu::tts::model
