#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "common/error.h"
#include "telemetry/event.h"

namespace tovu::telemetry {

// Lines longer than this were not written by this program; skipping them keeps
// the memory a damaged queue file costs small.
inline constexpr size_t kMaxQueueLineBytes = 4096;

// The newest `keep` events of a queue file, oldest first: one event per line,
// a "\r" before the line end dropped; empty, damaged, non-UTF-8 and overlong
// lines are skipped. The file is read in pieces, so its size does not matter.
// Nothing when the file cannot be read or is not a regular file.
std::vector<Event> read_queue_file(const std::filesystem::path& path, size_t keep);

// Replaces the file with the newest `keep` events, one line each, oldest first.
Status<> write_queue_file(const std::filesystem::path& path, const std::vector<Event>& events,
                          size_t keep);

}  // namespace tovu::telemetry
