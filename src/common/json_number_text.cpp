#include "common/json_number_text.h"

#include <charconv>
#include <cstdlib>

namespace tovu {
namespace {

// The shortest round-trip digits of a finite value: |value| = 0.DIGITS × 10^point.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int point = 0;
};

template <typename Float>
ShortestDigits shortest_digits(Float value) {
  char buf[64];
  char* end = std::to_chars(buf, buf + sizeof buf - 1, value, std::chars_format::scientific).ptr;
  *end = '\0';
  ShortestDigits d;
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') d.digits += *p;
  }
  d.point = std::atoi(p + 1) + 1;
  return d;
}

// The layout of the Ryu family: positional while the decimal point lies within
// `max_point` digits left of the first digit or fewer than `-min_point` zeros
// right of it, exponential otherwise.
std::string ryu_layout(const ShortestDigits& d, int max_point, int min_point) {
  std::string out = d.negative ? "-" : "";
  if (d.digits == "0") return out + "0.0";
  const int length = static_cast<int>(d.digits.size());
  const int kk = d.point;
  if (kk - length >= 0 && kk <= max_point) {
    out += d.digits;
    out.append(kk - length, '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_point) {
    out += d.digits.substr(0, kk);
    out += '.';
    out += d.digits.substr(kk);
  } else if (kk > min_point && kk <= 0) {
    out += "0.";
    out.append(-kk, '0');
    out += d.digits;
  } else {
    out += d.digits[0];
    if (length > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

std::string format_json_f64(double value) { return ryu_layout(shortest_digits(value), 16, -5); }

std::string format_json_f32(float value) { return ryu_layout(shortest_digits(value), 13, -6); }

std::string format_f64_positional(double value) {
  ShortestDigits d = shortest_digits(value);
  std::string out = d.negative ? "-" : "";
  if (d.digits == "0") return out + "0.0";
  const int length = static_cast<int>(d.digits.size());
  const int kk = d.point;
  if (kk <= 0) {
    out += "0.";
    out.append(-kk, '0');
    out += d.digits;
  } else if (kk >= length) {
    out += d.digits;
    out.append(kk - length, '0');
    out += ".0";
  } else {
    out += d.digits.substr(0, kk);
    out += '.';
    out += d.digits.substr(kk);
  }
  return out;
}

}  // namespace tovu
