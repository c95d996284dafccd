/*
 * Turns the JSON header of a safetensors file into a list of entries and checks them against the
 * size of the data section. HeaderParser is a cursor over the text that the entry functions drive
 * through callbacks, so values are consumed as they are met and no JSON tree is built. Syntax is
 * settled first; then each entry is checked alone, and last all the ranges together. The first
 * failure ends the parse.
 */
#include "tensor/safetensors_header.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "common/text.h"

namespace tovu::tensor::detail {
namespace {

// Objects inside skipped values may nest this deep before the header is refused.
constexpr int kMaxDepth = 64;

// A cursor over the text. pos_ never passes the end, and token methods skip the white space before
// their token but not after it. A failed call leaves pos_ where it stopped, which fail() reports,
// so the parser is not to be used further after an error.
class HeaderParser {
 public:
  explicit HeaderParser(std::string_view text) : text_(text) {}

  TensorError fail(std::string_view what) const {
    return tensor_error("invalid safetensors header: {} at byte {}", what, pos_);
  }

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool at_end() {
    skip_space();
    return pos_ == text_.size();
  }

  // Steps over white space but leaves c itself unread; the caller advances past it.
  bool peek(char c) {
    skip_space();
    return pos_ < text_.size() && text_[pos_] == c;
  }

  TensorStatus expect(char c) {
    if (!peek(c)) return fail(fmt::format("expected '{}'", c));
    ++pos_;
    return {};
  }

  // Returns the decoded text. Bytes outside escapes are copied unchanged, which keeps multi-byte
  // characters whole because the header was checked as UTF-8 beforehand.
  TensorResult<std::string> string() {
    TOVU_TRY(expect('"'));
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) return fail("unterminated string");
      char c = text_[pos_++];
      if (c == '"') return out;
      // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
      // as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return fail("unterminated string");
      char e = text_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          TOVU_ASSIGN(char32_t unit, hex4());
          // A low surrogate is valid only as the second half of a pair, which the next branch
          // consumes.
          if (unit >= 0xdc00 && unit <= 0xdfff) return fail("unpaired surrogate in string");
          if (unit >= 0xd800 && unit <= 0xdbff) {
            if (text_.substr(pos_, 2) != "\\u") return fail("unpaired surrogate in string");
            pos_ += 2;
            TOVU_ASSIGN(char32_t low, hex4());
            if (low < 0xdc00 || low > 0xdfff) return fail("unpaired surrogate in string");
            unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
          }
          append_utf8(out, unit);
          break;
        }
        default:
          return fail("invalid escape in string");
      }
    }
  }

  // Reads a plain decimal integer. A sign, fraction or exponent is refused, since shapes and
  // offsets are counts.
  TensorResult<size_t> number() {
    skip_space();
    size_t start = pos_;
    size_t value = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      size_t digit = static_cast<size_t>(text_[pos_] - '0');
      // Tested before the multiplication, which would wrap. With a 64-bit size_t, twenty nines
      // fail at the twentieth digit, as the first nineteen already exceed (max - 9) / 10.
      if (value > (std::numeric_limits<size_t>::max() - digit) / 10)
        return fail("number too large");
      value = value * 10 + digit;
      ++pos_;
    }
    if (pos_ == start) return fail("expected a non-negative integer");
    // A lone 0 passes; 07 does not.
    if (text_[start] == '0' && pos_ - start > 1) return fail("leading zero in number");
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) {
      return fail("expected a non-negative integer");
    }
    return value;
  }

  TensorResult<Shape> number_array() {
    TOVU_TRY(expect('['));
    Shape values;
    // An empty array is valid and is the shape of a scalar. After a comma a number must follow, so
    // [1,] fails.
    if (peek(']')) {
      ++pos_;
      return values;
    }
    while (true) {
      TOVU_ASSIGN(size_t v, number());
      values.push_back(v);
      if (peek(']')) {
        ++pos_;
        return values;
      }
      TOVU_TRY(expect(','));
    }
  }

  // Calls member(key) for each member of an object; member parses the value.
  template <typename Fn>
  TensorStatus object(Fn&& member) {
    // The callback must consume exactly one value, because the next thing read is a comma or the
    // closing brace. Repeated keys are passed on as they come; callers that care must check.
    TOVU_TRY(expect('{'));
    if (peek('}')) {
      ++pos_;
      return {};
    }
    while (true) {
      TOVU_ASSIGN(std::string key, string());
      TOVU_TRY(expect(':'));
      TOVU_TRY(member(std::move(key)));
      if (peek('}')) {
        ++pos_;
        return {};
      }
      TOVU_TRY(expect(','));
    }
  }

  // Steps over a value of any kind, for members the format may add later.
  TensorStatus skip_value(int depth) {
    // Bounds the recursion, and with it the call stack. Counting starts at 1 in tensor_entry, so
    // depth 64 is accepted and 65 refused.
    if (depth > kMaxDepth) return fail("values nested too deeply");
    skip_space();
    if (pos_ >= text_.size()) return fail("unexpected end");
    char c = text_[pos_];
    if (c == '"') {
      // The text is dropped, but its escapes are still checked.
      TOVU_TRY(string());
      return {};
    }
    if (c == '{') return object([&](std::string) { return skip_value(depth + 1); });
    if (c == '[') {
      ++pos_;
      if (peek(']')) {
        ++pos_;
        return {};
      }
      while (true) {
        TOVU_TRY(skip_value(depth + 1));
        if (peek(']')) {
          ++pos_;
          return {};
        }
        TOVU_TRY(expect(','));
      }
    }
    for (std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return {};
      }
    }
    // Takes the longest run of number characters without checking their grammar, as the value is
    // dropped. start lies after the sign, so a lone minus fails.
    if (c == '-') ++pos_;
    size_t start = pos_;
    while (pos_ < text_.size() &&
           std::string_view("0123456789.eE+-").find(text_[pos_]) != std::string_view::npos) {
      ++pos_;
    }
    if (pos_ == start) return fail("unexpected character");
    return {};
  }

 private:
  TensorResult<char32_t> hex4() {
    if (pos_ + 4 > text_.size()) return fail("invalid \\u escape");
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char h = text_[pos_++];
      v <<= 4;
      if (h >= '0' && h <= '9') {
        v |= static_cast<char32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v |= static_cast<char32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v |= static_cast<char32_t>(h - 'A' + 10);
      } else {
        return fail("invalid \\u escape");
      }
    }
    return v;
  }

  // Only a view: the header text must outlive the parser.
  std::string_view text_;
  size_t pos_ = 0;
};

// Reads one tensor's object with its fields in any order. The optionals tell a missing field from
// an empty one, so the shape [] counts as present.
TensorResult<SafetensorsEntry> tensor_entry(HeaderParser& p, std::string name) {
  std::optional<DType> dtype;
  std::optional<Shape> shape;
  std::optional<Shape> offsets;
  TOVU_TRY(p.object([&](std::string field) -> TensorStatus {
    if (field == "dtype") {
      if (dtype) return p.fail("duplicate field dtype");
      TOVU_ASSIGN(std::string text, p.string());
      dtype = dtype_from_safetensors_name(text);
      if (!dtype) return tensor_error("tensor {}: unknown dtype {}", name, text);
      return {};
    }
    if (field == "shape" || field == "data_offsets") {
      std::optional<Shape>& slot = field == "shape" ? shape : offsets;
      if (slot) return p.fail("duplicate field " + field);
      TOVU_ASSIGN(slot, p.number_array());
      return {};
    }
    // Unknown fields are stepped over, not refused.
    return p.skip_value(1);
  }));
  if (!dtype || !shape || !offsets) {
    return tensor_error("tensor {}: the header lacks its dtype, shape or data_offsets", name);
  }
  if (offsets->size() != 2) {
    return tensor_error("tensor {}: data_offsets must hold two numbers", name);
  }
  return SafetensorsEntry{std::move(name), *dtype, std::move(*shape), (*offsets)[0], (*offsets)[1]};
}

TensorStatus check_entry(const SafetensorsEntry& e, size_t data_size) {
  // With begin <= end settled here, the subtraction below cannot wrap.
  if (e.begin > e.end || e.end > data_size) {
    return tensor_error("tensor {}: data offsets {}..{} lie outside the {} bytes of data", e.name,
                        e.begin, e.end, data_size);
  }
  std::optional<size_t> count = checked_element_count(e.shape);
  const size_t size = dtype_size(e.dtype);
  // Dividing avoids the overflow being tested for: 2^62 elements of F32 need 2^64 bytes, which
  // would wrap to 0 in a 64-bit size_t.
  if (!count || *count > std::numeric_limits<size_t>::max() / size) {
    return tensor_error("tensor {}: shape {} is too large", e.name, format_shape(e.shape));
  }
  if (*count * size != e.end - e.begin) {
    return tensor_error("tensor {}: shape {} of {} needs {} bytes but its data offsets span {}",
                        e.name, format_shape(e.shape), dtype_name(e.dtype), *count * size,
                        e.end - e.begin);
  }
  return {};
}

}  // namespace

TensorResult<std::vector<SafetensorsEntry>> parse_safetensors_header(std::string_view json,
                                                                     size_t data_size) {
  if (!is_valid_utf8(json)) return tensor_error("invalid safetensors header: not valid UTF-8");
  HeaderParser p(json);
  std::vector<SafetensorsEntry> entries;
  std::unordered_set<std::string> names;
  TOVU_TRY(p.object([&](std::string key) -> TensorStatus {
    // A copy of the key goes into the set, since the key itself is moved into the entry below.
    // __metadata__ is recorded too, so it may also appear only once.
    if (!names.insert(key).second) {
      return tensor_error("invalid safetensors header: duplicate entry {}", key);
    }
    if (key == "__metadata__") {
      // The metadata is checked to hold strings and then dropped.
      return p.object([&](std::string) -> TensorStatus {
        TOVU_TRY(p.string());
        return {};
      });
    }
    TOVU_ASSIGN(SafetensorsEntry e, tensor_entry(p, std::move(key)));
    entries.push_back(std::move(e));
    return {};
  }));
  if (!p.at_end()) return p.fail("trailing characters");
  for (const SafetensorsEntry& e : entries) TOVU_TRY(check_entry(e, data_size));
  // The data must be covered exactly once, in some order of the tensors.
  std::vector<const SafetensorsEntry*> order;
  // Sorting pointers leaves the entries in header order for the caller. The pointers stay valid
  // because entries no longer grows.
  for (const SafetensorsEntry& e : entries) order.push_back(&e);
  // At equal begins the shorter range goes first: an empty 4..4 must come before 4..8, or covered
  // would already be 8 when it is reached.
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) {
    return a->begin != b->begin ? a->begin < b->begin : a->end < b->end;
  });
  size_t covered = 0;
  for (const SafetensorsEntry* e : order) {
    // A larger begin means a gap, a smaller one an overlap: after 0..2, a range 1..3 fails at byte
    // 2.
    if (e->begin != covered) {
      return tensor_error("tensor {}: data offsets {}..{} leave a gap or overlap at byte {}",
                          e->name, e->begin, e->end, covered);
    }
    covered = e->end;
  }
  // The walk finds no gap after the last range, so unclaimed bytes at the end are caught here.
  if (covered != data_size) {
    return tensor_error("safetensors data holds {} bytes but its tensors cover {}", data_size,
                        covered);
  }
  return entries;
}

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace tovu::tensor::detail
