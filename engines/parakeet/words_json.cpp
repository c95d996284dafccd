#include "words_json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace parakeet {
namespace {

void append_string(std::string& out, const std::string& text) {
  out += '"';
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Word times are whole frames, so milliseconds lose nothing. Written without
// the C library's formatting: the host program's locale may use a decimal
// comma, which is no JSON.
void append_seconds(std::string& out, double seconds) {
  char buf[400];  // room for the largest double in fixed form
  auto written = std::to_chars(buf, buf + sizeof buf, std::isfinite(seconds) ? seconds : 0.0,
                               std::chars_format::fixed, 3);
  out.append(buf, written.ptr);
}

}  // namespace

std::string words_json(const std::vector<std::vector<RecognisedWord>>& clips) {
  std::string out = "[";
  for (size_t c = 0; c < clips.size(); ++c) {
    if (c) out += ',';
    out += "{\"words\":[";
    for (size_t i = 0; i < clips[c].size(); ++i) {
      const RecognisedWord& w = clips[c][i];
      if (i) out += ',';
      out += "{\"w\":";
      append_string(out, w.text);
      out += ",\"start\":";
      append_seconds(out, w.start);
      out += ",\"end\":";
      append_seconds(out, w.end);
      out += '}';
    }
    out += "]}";
  }
  out += ']';
  return out;
}

}  // namespace parakeet
