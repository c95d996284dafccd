/*
 * Turns the text of YAML scalars into typed values and into the wording that messages use for
 * them. The private parsers build an Integer of sign, magnitude and overflow flag, which
 * parse_yaml_u64 narrows to 64 bits and describe_yaml_value prints. Floating-point text is checked
 * against a strict grammar before the C library converts it, so spellings that only strtod knows
 * are refused. describe_yaml_value tries the readings from the narrowest to the widest, null,
 * boolean, integer, then float, and falls back to a string. No state is kept between calls apart
 * from one locale object.
 */
#include "tts/model/yaml_scalar.h"

#include <fmt/format.h>
#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/text.h"

namespace tovu::tts::model {
namespace {

using u128 = unsigned __int128;

// An integer as written: its magnitude, or that it does not fit in 128 bits.
struct Integer {
  bool negative = false;
  bool overflow = false;
  u128 magnitude = 0;
};

// A character that is no digit takes the value of the radix itself, so the one range check refuses
// it along with digits too large for the radix: '9' gives 9 in radix 16 but -1 in radix 8.
int digit_value(char c, int radix) {
  int v = c >= '0' && c <= '9'   ? c - '0'
          : c >= 'a' && c <= 'f' ? c - 'a' + 10
          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                 : radix;
  return v < radix ? v : -1;
}

// At least one digit of the radix and nothing else.
std::optional<Integer> parse_digits(std::string_view digits, int radix) {
  if (digits.empty()) return std::nullopt;
  Integer n;
  constexpr u128 kMax = ~u128{0};
  for (char c : digits) {
    int d = digit_value(c, radix);
    if (d < 0) return std::nullopt;
    // The limit is tested before multiplying, as the product itself would wrap round unnoticed.
    // Once the flag is set the loop still checks the remaining characters, so a long number that
    // ends in a letter is no integer rather than an overflowing one.
    if (n.overflow || n.magnitude > (kMax - d) / radix) {
      n.overflow = true;
    } else {
      n.magnitude = n.magnitude * radix + d;
    }
  }
  return n;
}

bool starts_with_sign(std::string_view s) { return s.starts_with('+') || s.starts_with('-'); }

// Decimal digits with a leading zero, such as 012 or -00: YAML reads those as
// strings, not numbers.
bool leading_zero_digits(std::string_view s) {
  // A lone 0 is a number and is let through by the size check. 0x1 and 0.5 also give false,
  // because they hold something other than digits.
  if (starts_with_sign(s)) s.remove_prefix(1);
  if (s.size() <= 1 || s[0] != '0') return false;
  return s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Only lower-case prefixes count: 0X1F falls through to the decimal reading and fails there on the
// X.
constexpr std::pair<std::string_view, int> kRadixPrefixes[] = {{"0x", 16}, {"0o", 8}, {"0b", 2}};

std::optional<Integer> parse_unsigned(std::string_view text) {
  std::string_view rest = text.starts_with('+') ? text.substr(1) : text;
  for (auto [prefix, radix] : kRadixPrefixes) {
    if (!rest.starts_with(prefix)) continue;
    std::string_view digits = rest.substr(prefix.size());
    // A second sign after the prefix, as in 0x-1, ends the attempt at once.
    if (starts_with_sign(digits)) return std::nullopt;
    if (auto n = parse_digits(digits, radix)) return n;
  }
  // One "+" is already gone from rest, so a sign here is either a "-", which belongs to
  // parse_negative, or a second sign as in ++5.
  if (starts_with_sign(rest) || leading_zero_digits(text)) return std::nullopt;
  return parse_digits(rest, 10);
}

// Reads -0x1F as magnitude 31 with the negative flag set. The magnitude stays unsigned, so the
// sign has to be carried along wherever the value is shown.
std::optional<Integer> parse_negative(std::string_view text) {
  if (!text.starts_with('-')) return std::nullopt;
  std::string_view rest = text.substr(1);
  std::optional<Integer> n;
  for (auto [prefix, radix] : kRadixPrefixes) {
    if (rest.starts_with(prefix) && (n = parse_digits(rest.substr(prefix.size()), radix))) break;
  }
  // The prefixes go first; the decimal reading is tried only when none of them gave a number, and
  // -012 is left to be a string.
  if (!n && !leading_zero_digits(text)) n = parse_digits(rest, 10);
  if (n) n->negative = true;
  return n;
}

std::optional<Integer> parse_integer(std::string_view text) {
  if (auto n = parse_unsigned(text)) return n;
  return parse_negative(text);
}

// Digits with an optional point and exponent, after an optional sign: no
// other spelling of a floating-point number is read.
bool is_decimal_float(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Digits may be missing on one side of the point but not on both: "1." and ".5" pass, "." does
  // not. An exponent needs a digit of its own, so "1e" fails.
  size_t whole = digits();
  size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction = digits();
  }
  if (whole + fraction == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// The text must have passed is_decimal_float: no end pointer is requested, so trailing characters
// would go unnoticed. The copy into a string supplies the terminating zero that a view does not
// promise.
double parse_c_double(std::string_view s) {
  // The process locale may use another decimal point; "C" never fails to open.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(std::string(s).c_str(), nullptr, c_locale);
}

std::string u128_text(u128 v) {
  std::string digits;
  // The body runs once even for zero, which therefore gives "0" and not an empty text.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v);
  return digits;
}

std::string integer_text(const Integer& n, std::string_view written) {
  // Past 128 bits the number is shown as written rather than converted.
  if (n.overflow) return std::string(written.starts_with('+') ? written.substr(1) : written);
  // Zero never gets a sign: -0 is shown as 0, while -0x10 is shown as -16.
  return (n.negative && n.magnitude ? "-" : "") + u128_text(n.magnitude);
}

std::string float_text(double v) {
  std::string text = fmt::format("{}", v);
  // A whole number is formatted without a point, so 2.0 arrives as "2" and needs the ".0" to look
  // different from an integer. Text with an exponent, such as 1e+20, is left alone.
  if (std::isfinite(v) && text.find_first_not_of("-0123456789") == std::string::npos) {
    text += ".0";
  }
  return text;
}

bool read_by_text(const YamlNode& node) {
  // Quoting settles the matter before the tag is looked at: "5" in quotes is a string.
  if (node.style != YamlStyle::kPlain) return false;
  // Tags of the core schema's scalar types and local tags leave the text to
  // decide; any other tag (such as !!str) makes the value a string.
  return node.tag.empty() || node.tag.starts_with('!') || node.tag == kYamlNullTag ||
         node.tag == kYamlBoolTag || node.tag == kYamlIntTag || node.tag == kYamlFloatTag;
}

}  // namespace

bool is_yaml_null(std::string_view text) {
  return text == "~" || text == "null" || text == "Null" || text == "NULL";
}

std::optional<bool> parse_yaml_bool(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return std::nullopt;
}

std::optional<uint64_t> parse_yaml_u64(std::string_view text) {
  auto n = parse_unsigned(text);
  // The largest value accepted is 18446744073709551615; one more gives no value instead of
  // wrapping to 0.
  if (!n || n->overflow || n->magnitude > std::numeric_limits<uint64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(n->magnitude);
}

std::optional<double> parse_yaml_f64(std::string_view text) {
  std::string_view rest = text;
  if (rest.starts_with('+')) {
    rest.remove_prefix(1);
    // Without this check +-5 would pass, since is_decimal_float accepts a sign of its own.
    if (starts_with_sign(rest)) return std::nullopt;
  }
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") {
    return std::numeric_limits<double>::infinity();
  }
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF") {
    return -std::numeric_limits<double>::infinity();
  }
  // Compared with the whole text, so that .nan takes no sign, whereas +.inf is accepted above.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (!is_decimal_float(rest)) return std::nullopt;
  double v = parse_c_double(rest);
  // A number beyond the range of a double, such as 1e999, converts to infinity and is refused
  // here; infinity has to be written as .inf.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::string describe_yaml_value(const YamlNode& node) {
  switch (node.kind) {
    case YamlKind::kSequence:
      return "sequence";
    case YamlKind::kMapping:
      return "map";
    default:
      break;
  }
  const std::string& text = node.text;
  if (!is_valid_utf8(text) || !read_by_text(node)) return describe_yaml_string(text);
  if (text.empty() || is_yaml_null(text)) return "unit value";
  if (auto b = parse_yaml_bool(text)) return fmt::format("boolean `{}`", *b);
  // Integers come before floats because 5 would satisfy the float grammar too.
  if (auto n = parse_integer(text)) return fmt::format("integer `{}`", integer_text(*n, text));
  // parse_yaml_f64 on its own would read 012 as 12; this keeps such text a string.
  if (!leading_zero_digits(text)) {
    if (auto f = parse_yaml_f64(text)) return fmt::format("floating point `{}`", float_text(*f));
  }
  return describe_yaml_string(text);
}

std::string describe_yaml_string(std::string_view text) {
  if (!is_valid_utf8(text)) return "byte array";
  return "string " + debug_quoted(text);
}

}  // namespace tovu::tts::model
