/*
 * Turns timed utterances into SubRip text and writes it out in one step. Times pass through
 * srt_milliseconds before srt_timestamp, so rounding happens once on the whole value and carries
 * into seconds, minutes and hours. The full text is built in memory before the file is touched.
 */
#include "pipeline/srt.h"

#include <fmt/format.h>

#include <cmath>

#include "common/text.h"
#include "common/atomic_file.h"

namespace tovu::pipeline {

uint64_t srt_milliseconds(double seconds) {
  double ms = std::round(seconds * 1000.0);
  // Negated so that NaN, which fails every ordered comparison, also gives 0.
  if (!(ms > 0.0)) return 0;
  // The limit is 2^64; casting a double that large to uint64_t is undefined.
  if (ms >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(ms);
}

std::string srt_timestamp(uint64_t t) {
  return fmt::format("{:02}:{:02}:{:02},{:03}", t / 3600000, t / 60000 % 60, t / 1000 % 60,
                     t % 1000);
}

Status<> write_srt(const std::vector<Utterance>& utterances,
                   const std::vector<std::optional<std::string>>& translations,
                   const std::filesystem::path& path) {
  std::string text;
  for (size_t i = 0; i < utterances.size(); ++i) {
    const Utterance& u = utterances[i];
    // The index check allows fewer translations than utterances.
    const std::string& entry =
        i < translations.size() && translations[i] ? *translations[i] : u.text;
    fmt::format_to(std::back_inserter(text), "{}\n{} --> {}\n{}\n\n", i + 1,
                   srt_timestamp(srt_milliseconds(u.start)), srt_timestamp(srt_milliseconds(u.end)),
                   entry);
  }
  Status<> written = write_file_atomic(path, text);
  if (!written) {
    return error_with_context("writing " + utf8_lossy(path.string()), std::move(written).error());
  }
  return {};
}

}  // namespace tovu::pipeline
