#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tts/model/yaml_node.h"

namespace tovu::tts::model {

// Tags of the YAML core schema, as the parser resolves "!!null" and the like.
inline constexpr std::string_view kYamlNullTag = "tag:yaml.org,2002:null";
inline constexpr std::string_view kYamlBoolTag = "tag:yaml.org,2002:bool";
inline constexpr std::string_view kYamlIntTag = "tag:yaml.org,2002:int";
inline constexpr std::string_view kYamlFloatTag = "tag:yaml.org,2002:float";

// ~, null, Null or NULL.
bool is_yaml_null(std::string_view text);

// true, True, TRUE, false, False or FALSE.
std::optional<bool> parse_yaml_bool(std::string_view text);

// Decimal, or hexadecimal, octal and binary after 0x, 0o and 0b, with one
// optional leading "+"; no leading zeros, no sign after the first.
std::optional<uint64_t> parse_yaml_u64(std::string_view text);

// A finite decimal number (optional point and exponent, leading "+" or "-"),
// or .inf, -.inf and .nan in their three spellings.
std::optional<double> parse_yaml_f64(std::string_view text);

// How YAML reads a node when nothing is expected of it, as "invalid type"
// messages show the value found: unit value, boolean `true`, integer `5`,
// floating point `2.0`, string "…", sequence or map.
std::string describe_yaml_value(const YamlNode& node);

// A text value as messages show it: string "…" with special characters
// escaped, or byte array when it is not UTF-8.
std::string describe_yaml_string(std::string_view text);

}  // namespace tovu::tts::model
