/*
 * Decodes, checks, cuts and splits UTF-8 held in byte strings. sequence_length() judges the bytes
 * at a position, and its sign tells callers whether to take a valid sequence or step over an
 * invalid one. next_code_point() builds on it, and the trimming, splitting, prefix and quoting
 * functions build on that. Every decoding step moves at least one byte, so the loops end on any
 * input. Returned views share the caller's memory, which must outlive them.
 */
#include "common/text.h"

#include <fmt/format.h>

namespace tovu {
namespace {

// Length of the valid UTF-8 sequence starting at `i`, or the length of the
// maximal invalid prefix negated (at least one byte).
int sequence_length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  int need;
  // Bounds of the second byte; some lead bytes narrow them to shut out overlong forms, surrogates
  // and values above U+10FFFF. ED with hi 0x9F stops at U+D7FF, so ED A0 80 fails.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    // k counts the bytes already accepted: E2 82 at the end of the text fails at k = 2 and returns
    // -2, which becomes one replacement.
    if (i + k >= s.size()) return -k;
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) return -k;
  }
  return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    int n = sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += -n;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    int n = sequence_length(bytes, i);
    if (n < 0) return false;
    i += n;
  }
  return true;
}

char32_t next_code_point(std::string_view t, size_t& pos) {
  const int n = sequence_length(t, pos);
  if (n < 0) {
    pos += static_cast<size_t>(-n);
    return 0xFFFD;
  }
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(t[pos + k])); };
  char32_t r;
  switch (n) {
    case 1:
      r = b(0);
      break;
    case 2:
      // The lead byte gives its low five bits, the next byte six: C3 A9 is 3 << 6 | 0x29, or
      // U+00E9.
      r = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
      break;
    case 3:
      r = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      break;
    default:
      r = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
      break;
  }
  pos += static_cast<size_t>(n);
  return r;
}

// Reverses next_code_point() for scalar values. `c` is not checked, so callers must keep out
// surrogates and values above U+10FFFF.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view utf8_prefix(std::string_view text, size_t count) {
  size_t pos = 0;
  for (size_t n = 0; n < count && pos < text.size(); ++n) next_code_point(text, pos);
  return text.substr(0, pos);
}

std::string_view utf8_cut(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte left out; while it continues a sequence, the cut moves back to
  // that sequence's lead byte. The early return above keeps this index within the text.
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t p = begin;
    if (!is_white_space(next_code_point(text, p))) break;
    begin = p;
  }
  size_t end = text.size();
  while (end > begin) {
    // Steps back over continuation bytes to a possible lead byte, then decodes forward from there.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t p = start;
    if (!is_white_space(next_code_point(text, p))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t pos = 0; pos < text.size();) {
    // `at` is where this character starts and `pos` where it ends: a piece stops at the former,
    // the next starts at the latter. Adjacent spaces give at == start, so no empty piece is added.
    size_t at = pos;
    if (is_white_space(next_code_point(text, pos))) {
      if (at > start) pieces.push_back(text.substr(start, at - start));
      start = pos;
    }
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

size_t count_code_points(std::string_view text) {
  size_t count = 0;
  // Continuation bytes have the form 10xxxxxx; counting the others counts one lead byte per
  // character.
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    char32_t c = next_code_point(text, i);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        } else {
          append_utf8(out, c);
        }
    }
  }
  return out + "\"";
}

}  // namespace tovu
