#pragma once

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_value.h"
#include "desktop/worker/event_recorder.h"
#include "desktop/worker/fixed_app_paths.h"
#include "desktop/worker/model_download.h"
#include "desktop/worker/model_events.h"

namespace tovu::desktop::worker {

inline std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// An ONNX model of about `size` bytes (at least 16) as its framing sees it:
// the format version, then a graph field of random bytes filling the rest.
inline std::string onnx_model_bytes(size_t size, unsigned seed) {
  auto varint = [](uint64_t v) {
    std::string out;
    do {
      out += static_cast<char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
      v >>= 7;
    } while (v != 0);
    return out;
  };
  const std::string version = "\x08\x08";
  size_t graph = size - version.size() - 2;
  while (version.size() + 1 + varint(graph).size() + graph > size) --graph;
  return version + "\x3a" + varint(graph) + random_bytes(graph, seed);
}

// Waits, at most about ten seconds, until a file holds at least `size` bytes.
inline bool wait_for_file_size(const std::filesystem::path& path, uint64_t size) {
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    uint64_t now = std::filesystem::file_size(path, ec);
    if (!ec && now >= size) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// What a download of `files` still lacks: those not in place in `models`.
inline StillMissing files_not_in_place(std::filesystem::path models, std::vector<ModelFile> files) {
  return
      [models = std::move(models), files = std::move(files)]() -> Result<std::vector<ModelFile>> {
        std::vector<ModelFile> absent;
        for (const ModelFile& f : files) {
          if (!std::filesystem::exists(models / f.dest)) absent.push_back(f);
        }
        return absent;
      };
}

inline uint64_t json_uint(const JsonValue& object, std::string_view key) {
  const JsonValue* v = object.find(key);
  const uint64_t* n = v ? std::get_if<uint64_t>(&v->data()) : nullptr;
  return n ? *n : UINT64_MAX;
}

// The shape every download's events must have: progress per fetched file with
// `received` never going back, each file closed by one event with `received`
// equal to `total`, and one final event, last. Returns the final event.
inline RecordedEvent check_download_events(const std::vector<RecordedEvent>& events) {
  size_t finals = 0;
  std::optional<uint64_t> index;
  uint64_t last_received = 0;
  bool file_closed = true;
  for (size_t i = 0; i < events.size(); ++i) {
    const RecordedEvent& e = events[i];
    if (e.name == kModelDoneEvent || e.name == kModelErrorEvent) {
      ++finals;
      EXPECT_EQ(i + 1, events.size()) << "the final event comes last";
      continue;
    }
    EXPECT_EQ(e.name, kModelProgressEvent);
    auto payload = parse_json(e.payload);
    if (!payload.ok()) {
      ADD_FAILURE() << e.payload;
      continue;
    }
    uint64_t file_index = json_uint(*payload, "fileIndex");
    uint64_t received = json_uint(*payload, "received");
    uint64_t total = json_uint(*payload, "total");
    if (!index || file_index != *index) {
      if (index) {
        EXPECT_GT(file_index, *index);
      }
      EXPECT_TRUE(file_closed) << "file " << *index << " ended without its completion event";
      index = file_index;
      last_received = 0;
    }
    EXPECT_GE(received, last_received) << e.payload;
    last_received = received;
    file_closed = received == total;
  }
  EXPECT_EQ(finals, 1u);
  return events.empty() ? RecordedEvent{} : events.back();
}

}  // namespace tovu::desktop::worker
