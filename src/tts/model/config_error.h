#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tts/model/yaml_node.h"

namespace tovu::tts::model {

// The error of reading config.yaml.
struct ConfigError {
  std::string message;
  // Where the node the error belongs to starts. Set once, together with `path`,
  // by the innermost reader that knows the node; outer readers keep it.
  std::optional<YamlMark> position;
  // Where that node sits in the document: "." for the root, then keys joined
  // by "." and list indexes in brackets (mimi.seanet.ratios[2]).
  std::string path;

  // The path and ": " unless it is the root, the message, then " at line L
  // column C" unless the position is the very start of the text.
  std::string text() const;
};

ConfigError config_error(std::string message);

// "invalid type: {found}, expected {expected}".
ConfigError config_invalid_type(const YamlNode& found, std::string_view expected);

// The error for an optional value tagged !!null whose text is not a null form.
ConfigError config_error_expected_null(std::string_view value);

// An error of the YAML reader, which carries its own position.
ConfigError config_error_from_yaml(const YamlError& error);

// The system's error value for a failed read; its text is the ConfigError's.
Error wrap_yaml_error(const ConfigError& error);

}  // namespace tovu::tts::model
