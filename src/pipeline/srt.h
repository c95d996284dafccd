#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "pipeline/utterance.h"

namespace tovu::pipeline {

// Seconds as whole milliseconds, halves rounded away from zero; negative and
// NaN give 0, values past the 64-bit range its largest value.
uint64_t srt_milliseconds(double seconds);

// "HH:MM:SS,mmm" with hours not wrapped.
std::string srt_timestamp(uint64_t milliseconds);

// Writes SubRip subtitles: entry i shows translation slot i when it is filled
// (an empty text counts as filled), else the utterance's own text.
Status<> write_srt(const std::vector<Utterance>& utterances,
                   const std::vector<std::optional<std::string>>& translations,
                   const std::filesystem::path& path);

}  // namespace tovu::pipeline
