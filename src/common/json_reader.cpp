/*
 * Parses JSON by moving one cursor, pos_, forward over the text; no tree is built, and the caller
 * asks for values, elements and keys in turn. A value read first settles the colon owed by the
 * last key, skips white space and looks at one character, then either parses the value or reports
 * a type failure. first_ tracks the open containers, and colon_pending_ links next_key to the
 * value read after it. A failure takes its position from the cursor, so how far the cursor has
 * moved before returning one is part of the result.
 */
#include "common/json_reader.h"

#include <cassert>
#include <charconv>
#include <limits>

#include "common/json_number_text.h"
#include "common/text.h"

namespace tovu {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "-0" is held as a double, so it is described as floating point `-0.0` and not as an integer.
std::string describe_number(const JsonNumber& n) {
  if (auto u = std::get_if<uint64_t>(&n.value)) return fmt::format("integer `{}`", *u);
  if (auto i = std::get_if<int64_t>(&n.value)) return fmt::format("integer `{}`", *i);
  return fmt::format("floating point `{}`", format_f64_positional(std::get<double>(n.value)));
}

}  // namespace

// Integers beyond 2^53 in magnitude may be rounded here.
double JsonNumber::as_double() const {
  return std::visit([](auto v) { return static_cast<double>(v); }, value);
}

JsonError JsonReader::error_at(size_t index, std::string message) const {
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{std::move(message), JsonPosition{line, index - line_start}};
}

JsonError JsonReader::error(std::string message) const {
  return error_at(pos_, std::move(message));
}

// Counts the looked-at character as if it had been read. At the end of the text there is none, so
// the cap makes the position the same as that of error().
JsonError JsonReader::peek_error(std::string message) const {
  return error_at(std::min(text_.size(), pos_ + 1), std::move(message));
}

std::optional<char> JsonReader::skip_white_space() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++pos_;
  }
  return std::nullopt;
}

// The colon is read when the value is asked for, not by next_key, so a failure raised between the
// two, such as a duplicate field, is positioned before the colon.
Status<JsonError> JsonReader::take_colon() {
  if (!colon_pending_) return {};
  colon_pending_ = false;
  auto c = skip_white_space();
  if (!c) return peek_error(std::string(kEofObject));
  if (*c != ':') return peek_error("expected `:`");
  ++pos_;
  return {};
}

// The caller has already read the first letter. A wrong character is read before failing, so
// "nulx" fails at column 4; what follows a complete literal is left for the next step to judge.
Status<JsonError> JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ == text_.size()) return error(std::string(kEofValue));
    if (text_[pos_++] != expected) return error("expected ident");
  }
  return {};
}

// Reads a number starting at '-' or a digit. When `ignoring`, only the syntax is
// checked, with the messages of the Rust reader's skipping path.
Result<JsonNumber, JsonError> JsonReader::parse_number(bool ignoring) {
  const std::string eof_message(ignoring ? kInvalidNumber : kEofValue);
  const size_t start = pos_;
  const size_t n = text_.size();
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ == n) return error(eof_message);

  uint64_t significand = 0;
  bool exact = true;      // the integer digits fit the significand
  bool nonzero = false;   // some digit is not 0
  int64_t magnitude = 0;  // the value is below 10^magnitude, and at least 10^(magnitude-1)
  const char first = text_[pos_++];
  if (first == '0') {
    // A leading zero must stand alone: "01" fails at its second digit.
    if (pos_ < n && is_digit(text_[pos_])) return peek_error(std::string(kInvalidNumber));
  } else if (is_digit(first)) {
    significand = first - '0';
    nonzero = true;
    magnitude = 1;
    for (; pos_ < n && is_digit(text_[pos_]); ++pos_) {
      uint64_t digit = text_[pos_] - '0';
      // Tests before multiplying, so the significand cannot wrap: 18446744073709551615 still fits,
      // and with a last digit of 6 exact turns false. Later digits are then only counted in
      // magnitude, and the number becomes a double.
      if (exact && significand > (std::numeric_limits<uint64_t>::max() - digit) / 10) exact = false;
      if (exact) significand = significand * 10 + digit;
      ++magnitude;
    }
  } else {
    return error(std::string(kInvalidNumber));
  }

  bool is_float = !exact;
  if (pos_ < n && text_[pos_] == '.') {
    ++pos_;
    is_float = true;
    const size_t digits_start = pos_;
    for (; pos_ < n && is_digit(text_[pos_]); ++pos_) {
      // Zeros ahead of the first nonzero digit lower the magnitude: 0.05 ends with -1, as it is
      // below 10^-1 and at least 10^-2.
      if (!nonzero && text_[pos_] == '0') --magnitude;
      if (text_[pos_] != '0') nonzero = true;
    }
    if (pos_ == digits_start) {
      return peek_error(std::string(pos_ == n && !ignoring ? kEofValue : kInvalidNumber));
    }
  }

  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    is_float = true;
    bool positive_exp = true;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) positive_exp = text_[pos_++] == '+';
    if (pos_ == n) return error(eof_message);
    if (!is_digit(text_[pos_++])) return error(std::string(kInvalidNumber));
    int64_t exp = text_[pos_ - 1] - '0';
    while (pos_ < n && is_digit(text_[pos_])) {
      int digit = text_[pos_++] - '0';
      // When skipping, exponent digits are passed over without being added up, so 1e99999999999 is
      // accepted here although reading it fails as out of range.
      if (ignoring) continue;
      if (exp > (std::numeric_limits<int32_t>::max() - digit) / 10) {
        // Too large an exponent: infinite unless the value is zero or tiny.
        if (nonzero && positive_exp) return error("number out of range");
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
        // The remaining digits were read first so that the cursor ends after the number;
        // 1e-99999999999 gives 0.0, and the sign is kept for negative input.
        return JsonNumber{negative ? -0.0 : 0.0};
      }
      exp = exp * 10 + digit;
    }
    magnitude += positive_exp ? exp : -exp;
  }
  // The skipping path has checked only the syntax, so this zero is not the number's value and must
  // not be used.
  if (ignoring) return JsonNumber{};

  if (!is_float) {
    if (!negative) return JsonNumber{significand};
    if (significand == 0) return JsonNumber{-0.0};
    // Negating in unsigned arithmetic lets -9223372036854775808 through without signed overflow.
    // One further below no longer fits int64_t and becomes a double.
    if (significand <= (uint64_t{1} << 63))
      return JsonNumber{static_cast<int64_t>(~significand + 1)};
    return JsonNumber{-static_cast<double>(significand)};
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, value);
  // from_chars reports overflow and underflow with the same code and leaves value untouched, so
  // magnitude tells them apart: 1e400 has 401 and fails, 1e-400 has -399 and becomes zero.
  if (ec == std::errc::result_out_of_range) {
    if (magnitude > 0) return error("number out of range");
    value = negative ? -0.0 : 0.0;
  }
  return JsonNumber{value};
}

// Reads a string body after its opening quote, appending the text to `out` when
// given. The skipping path accepts lone surrogates and does not check UTF-8.
Status<JsonError> JsonReader::parse_string(std::string* out, bool ignoring) {
  const size_t n = text_.size();
  size_t start = pos_;
  while (true) {
    while (pos_ < n) {
      // Must be unsigned: with a signed char, the bytes of multi-byte UTF-8 characters would be
      // negative and count as control characters.
      unsigned char c = text_[pos_];
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ == n) return error(std::string(kEofString));
    // Plain text is copied in whole runs; start marks the first byte after the opening quote or
    // the last escape.
    if (out) out->append(text_.substr(start, pos_ - start));
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      // Checked once over the finished text, so the failure is positioned after the closing quote,
      // not at the bad byte.
      if (out && !ignoring && !is_valid_utf8(*out)) return error("invalid unicode code point");
      return {};
    }
    if (c != '\\') {
      // Reading counts the control character as read and skipping does not, so the reported column
      // differs by one between the two.
      if (!ignoring) ++pos_;
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
    ++pos_;
    TOVU_TRY(parse_escape(out, ignoring));
    start = pos_;
  }
}

Status<JsonError> JsonReader::parse_escape(std::string* out, bool ignoring) {
  if (pos_ == text_.size()) return error(std::string(kEofString));
  char c = text_[pos_++];
  char plain = 0;
  switch (c) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      break;
    default:
      return error("invalid escape");
  }
  if (plain) {
    if (out) out->push_back(plain);
    return {};
  }
  TOVU_ASSIGN(uint16_t unit, parse_hex_escape());
  // Skipping stops after one unit; the second half of a surrogate pair is then met as an escape of
  // its own.
  if (ignoring) return {};
  if (unit >= 0xDC00 && unit <= 0xDFFF) return error("lone leading surrogate in hex escape");
  char32_t code = unit;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    for (char expected : {'\\', 'u'}) {
      if (pos_ == text_.size()) return error(std::string(kEofString));
      if (text_[pos_++] != expected) return error("unexpected end of hex escape");
    }
    TOVU_ASSIGN(uint16_t low, parse_hex_escape());
    if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
    code = 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (low - 0xDC00);
  }
  if (out) append_utf8(*out, code);
  return {};
}

Result<uint16_t, JsonError> JsonReader::parse_hex_escape() {
  // The cursor goes to the end of the text, so a cut-off escape is reported there and not at its
  // first digit.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return error(std::string(kEofString));
  }
  uint16_t unit = 0;
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    int v = hex_value(text_[pos_ + i]);
    valid = valid && v >= 0;
    // The mask only keeps the -1 of a bad digit from spreading; that unit is never returned. All
    // four characters are read before failing, so the position is after the fourth.
    unit = static_cast<uint16_t>(unit << 4 | (v & 0xF));
  }
  pos_ += 4;
  if (!valid) return error("invalid escape");
  return unit;
}

// The next character has been peeked, after white space.
JsonError JsonReader::peek_invalid_type(std::string_view expected) {
  std::string found;
  // At the end of the text the NUL falls through to "expected value".
  const char c = pos_ < text_.size() ? text_[pos_] : '\0';
  if (c == 'n' || c == 't' || c == 'f') {
    ++pos_;
    // Scalars are read in full before being described, so a malformed one reports its own syntax
    // failure instead of the type mismatch.
    std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
    if (auto ident = parse_ident(rest); !ident) return std::move(ident).error();
    found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
  } else if (c == '-' || is_digit(c)) {
    auto number = parse_number(false);
    if (!number) return std::move(number).error();
    found = describe_number(*number);
  } else if (c == '"') {
    ++pos_;
    std::string s;
    if (auto parsed = parse_string(&s, false); !parsed) return std::move(parsed).error();
    found = "string " + debug_quoted(s);
  } else if (c == '[') {
    // Containers are named without being read, so the cursor stays before the bracket: at the
    // start of a text, a sequence is reported at column 0, but the number 5 at column 1.
    found = "sequence";
  } else if (c == '{') {
    found = "map";
  } else {
    return peek_error("expected value");
  }
  return error(json_invalid_type(found, expected));
}

JsonError JsonReader::invalid_type(std::string_view expected) {
  if (auto colon = take_colon(); !colon) return std::move(colon).error();
  if (!skip_white_space()) return peek_error(std::string(kEofValue));
  return peek_invalid_type(expected);
}

// Moves past a pending colon and white space but not into the value, so a second peek or a
// following read meets the same value. The end of the text is a token here, not a failure.
Result<JsonToken, JsonError> JsonReader::peek_value() {
  TOVU_TRY(take_colon());
  auto c = skip_white_space();
  if (!c) return JsonToken::kEnd;
  switch (*c) {
    case 'n':
      return JsonToken::kNull;
    case 't':
    case 'f':
      return JsonToken::kBool;
    case '"':
      return JsonToken::kString;
    case '[':
      return JsonToken::kArray;
    case '{':
      return JsonToken::kObject;
    default:
      return *c == '-' || is_digit(*c) ? JsonToken::kNumber : JsonToken::kOther;
  }
}

Result<std::string, JsonError> JsonReader::read_string(std::string_view expected) {
  TOVU_TRY(take_colon());
  auto c = skip_white_space();
  if (!c) return peek_error(std::string(kEofValue));
  if (*c != '"') return peek_invalid_type(expected);
  ++pos_;
  std::string s;
  TOVU_TRY(parse_string(&s, false));
  return s;
}

Result<JsonNumber, JsonError> JsonReader::read_number(std::string_view expected) {
  TOVU_TRY(take_colon());
  auto c = skip_white_space();
  if (!c) return peek_error(std::string(kEofValue));
  // parse_number relies on this check: it takes the character at the cursor to be '-' or a digit.
  if (*c != '-' && !is_digit(*c)) return peek_invalid_type(expected);
  return parse_number(false);
}

Result<double, JsonError> JsonReader::read_f64(std::string_view expected) {
  TOVU_ASSIGN(JsonNumber number, read_number(expected));
  return number.as_double();
}

Result<bool, JsonError> JsonReader::read_bool(std::string_view expected) {
  TOVU_TRY(take_colon());
  auto c = skip_white_space();
  if (!c) return peek_error(std::string(kEofValue));
  if (*c != 't' && *c != 'f') return peek_invalid_type(expected);
  ++pos_;
  // c holds a copy of the first letter, so it still tells true from false after the cursor has
  // moved on.
  TOVU_TRY(parse_ident(*c == 't' ? "rue" : "alse"));
  return *c == 't';
}

Result<bool, JsonError> JsonReader::read_null() {
  TOVU_TRY(take_colon());
  // The first letter alone decides, so "nope" is a failure and not false. The end of the text
  // gives false and leaves the failure to the next read.
  if (skip_white_space() != 'n') return false;
  ++pos_;
  TOVU_TRY(parse_ident("ull"));
  return true;
}

Status<JsonError> JsonReader::open(char bracket, std::string_view expected) {
  TOVU_TRY(take_colon());
  auto c = skip_white_space();
  if (!c) return peek_error(std::string(kEofValue));
  if (*c != bracket) return peek_invalid_type(expected);
  // The size of first_ is the current depth: with 128 containers open, the next one fails. The
  // bracket is read only after this check.
  if (first_.size() >= kMaxDepth) return peek_error("recursion limit exceeded");
  ++pos_;
  first_.push_back(true);
  return {};
}

Status<JsonError> JsonReader::begin_array(std::string_view expected) { return open('[', expected); }

Result<bool, JsonError> JsonReader::next_element() {
  assert(!first_.empty());
  auto c = skip_white_space();
  if (!c) return peek_error(std::string(kEofList));
  // The bracket is left in place for end_array to read.
  if (*c == ']') return false;
  // No comma is looked for before the first element, so in "[,1]" this returns true and the read
  // of the element fails on the comma.
  if (first_.back()) {
    first_.back() = false;
    return true;
  }
  if (*c != ',') return peek_error("expected `,` or `]`");
  ++pos_;
  auto d = skip_white_space();
  if (!d) return peek_error(std::string(kEofValue));
  // Looks past the comma so that "[1,]" fails here as a trailing comma and not as a bad value.
  if (*d == ']') return peek_error(std::string(kTrailingComma));
  return true;
}

Status<JsonError> JsonReader::end_array() {
  assert(!first_.empty());
  first_.pop_back();
  auto c = skip_white_space();
  if (!c) return peek_error(std::string(kEofList));
  if (*c == ']') {
    ++pos_;
    return {};
  }
  // For an element the caller did not expect, the comma is read first, so "trailing characters"
  // points at that element: for "[1, 2]" closed after the 1, at column 5.
  if (*c == ',') {
    ++pos_;
    if (skip_white_space() == ']') return peek_error(std::string(kTrailingComma));
  }
  return peek_error(std::string(kTrailingCharacters));
}

// Steps over the closing bracket, or over a comma and the white space after it, before taking the
// position; "[]" is therefore reported at column 2. What is found there does not change the
// message.
JsonError JsonReader::close_array_with(std::string message) {
  assert(!first_.empty());
  first_.pop_back();
  auto c = skip_white_space();
  if (c == ']') {
    ++pos_;
  } else if (c == ',') {
    ++pos_;
    skip_white_space();
  }
  return error(std::move(message));
}

Status<JsonError> JsonReader::begin_object(std::string_view expected) {
  return open('{', expected);
}

Result<std::optional<std::string>, JsonError> JsonReader::next_key() {
  // Each key's value must have been read or skipped before the next key is asked for, or its colon
  // would still be owed.
  assert(!first_.empty() && !colon_pending_);
  auto c = skip_white_space();
  if (!c) return peek_error(std::string(kEofObject));
  // Left in place for end_object, as next_element does with its bracket.
  if (*c == '}') return std::optional<std::string>();
  if (first_.back()) {
    first_.back() = false;
    if (*c != '"') return peek_error("key must be a string");
  } else if (*c == ',') {
    ++pos_;
    auto d = skip_white_space();
    if (!d) return peek_error(std::string(kEofValue));
    if (*d == '}') return peek_error(std::string(kTrailingComma));
    if (*d != '"') return peek_error("key must be a string");
  } else {
    return peek_error("expected `,` or `}`");
  }
  // Both paths arrive with the cursor on the opening quote, which parse_string expects to be
  // already read.
  ++pos_;
  std::string key;
  TOVU_TRY(parse_string(&key, false));
  colon_pending_ = true;
  return std::optional<std::string>(std::move(key));
}

Status<JsonError> JsonReader::end_object() {
  assert(!first_.empty() && !colon_pending_);
  first_.pop_back();
  auto c = skip_white_space();
  if (!c) return peek_error(std::string(kEofObject));
  if (*c == '}') {
    ++pos_;
    return {};
  }
  // Unlike end_array, this does not look past the comma: one here is reported as a trailing comma
  // even when another key follows.
  return peek_error(std::string(*c == ',' ? kTrailingComma : kTrailingCharacters));
}

JsonError JsonReader::close_object_with(std::string message) {
  assert(!first_.empty());
  // The failure may come right after a key, as with a duplicate field, when the colon has not been
  // read yet.
  colon_pending_ = false;
  first_.pop_back();
  if (skip_white_space() == '}') ++pos_;
  return error(std::move(message));
}

// Iterative, so that skipped values need no nesting limit to keep the stack safe.
Status<JsonError> JsonReader::skip_value() {
  TOVU_TRY(take_colon());
  // Kept apart from first_, so kMaxDepth does not apply to skipped values and the caller's own
  // nesting is untouched.
  std::vector<char> open;  // the brackets of the arrays and objects being skipped
  while (true) {
    auto c = skip_white_space();
    if (!c) return peek_error(std::string(kEofValue));
    bool opened = false;
    switch (*c) {
      case 'n':
      case 't':
      case 'f':
        ++pos_;
        TOVU_TRY(parse_ident(*c == 'n' ? "ull" : *c == 't' ? "rue" : "alse"));
        break;
      case '"':
        ++pos_;
        TOVU_TRY(parse_string(nullptr, true));
        break;
      case '[':
      case '{':
        ++pos_;
        open.push_back(*c);
        opened = true;
        break;
      default:
        if (*c != '-' && !is_digit(*c)) return peek_error("expected value");
        TOVU_TRY(parse_number(true));
    }
    // A scalar with no container around it was the whole value.
    if (open.empty()) return {};
    // After a value: close finished containers until a comma asks for the next one.
    bool accept_comma = !opened;
    // Right after an opening bracket accept_comma is false: the matching bracket closes an empty
    // container, and anything else is left to be parsed as its first item. After a value, only a
    // comma or the matching bracket may follow. In "[[],1]" the inner pair closes at once, the
    // comma leads back to the outer loop for 1, and the last bracket empties the stack.
    while (true) {
      const char frame = open.back();
      auto d = skip_white_space();
      if (!d) return peek_error(std::string(frame == '[' ? kEofList : kEofObject));
      if (*d == ',' && accept_comma) {
        ++pos_;
        break;
      }
      if ((*d == ']' && frame == '[') || (*d == '}' && frame == '{')) {
        ++pos_;
        open.pop_back();
        if (open.empty()) return {};
        accept_comma = true;
        continue;
      }
      if (accept_comma)
        return peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    // Reads the key and colon here, so that the outer loop starts at a value in objects as in
    // arrays. After a trailing comma, an object thus fails with "key must be a string".
    if (open.back() == '{') {
      auto k = skip_white_space();
      if (!k) return peek_error(std::string(kEofObject));
      if (*k != '"') return peek_error("key must be a string");
      ++pos_;
      TOVU_TRY(parse_string(nullptr, true));
      auto colon = skip_white_space();
      if (!colon) return peek_error(std::string(kEofObject));
      if (*colon != ':') return peek_error("expected `:`");
      ++pos_;
    }
  }
}

// Call it after the last value has been read; for "1 x" the failure points at the x, column 3.
Status<JsonError> JsonReader::finish() {
  if (skip_white_space()) return peek_error(std::string(kTrailingCharacters));
  return {};
}

}  // namespace tovu
