#include "words_json.h"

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

// Word times are whole frames, so milliseconds lose nothing.
void append_seconds(std::string& out, double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", std::isfinite(seconds) ? seconds : 0.0);
  out += buf;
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
