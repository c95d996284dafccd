#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"
#include "desktop/worker/elapsed.h"
#include "desktop/worker/event_sink.h"
#include "desktop/worker/http_get.h"
#include "desktop/worker/model_events.h"
#include "desktop/worker/model_file.h"

namespace tovu::desktop::worker {

// Where the validator (entity tag or date) of the version a partial file holds
// is kept: beside it, with ".validator" appended to its name.
std::filesystem::path validator_path(const std::filesystem::path& partial);

// The most a file's body may hold: twice its listed size.
uint64_t body_cap(const ModelFile& file);

// One response's way into a file's partial file: it writes only a body that
// is the whole file or continues the partial file exactly, never more than
// body_cap, keeps the validator of the version it starts, and reports
// progress on the way.
class FileFetch final : public HttpReceiver {
 public:
  FileFetch(EventSink& events, const ModelFile& file, uint64_t index, uint64_t count,
            std::filesystem::path partial, uint64_t offset, std::string url,
            const std::atomic<bool>& cancel);
  ~FileFetch() override;
  FileFetch(const FileFetch&) = delete;
  FileFetch& operator=(const FileFetch&) = delete;

  bool on_head(const HttpHead& head) override;
  bool on_chunk(std::string_view data) override;

  // Turns the transfer's end into the file's outcome, closing the partial file.
  // Success means the partial file now holds the whole file.
  Status<> finish(const HttpOutcome& outcome);

  // The server refused the range because the partial file is longer than the
  // whole file: it can never be resumed.
  bool partial_too_long() const { return partial_too_long_; }

  // The partial file holds more than the file can: it is of no use.
  bool partial_useless() const { return too_large_; }

  const ModelProgress& progress() const { return progress_; }

 private:
  Status<> check_partial_content(const HttpHead& head);
  Error too_large() const;
  bool exceeds_cap(uint64_t have, uint64_t more) const { return have > cap_ || more > cap_ - have; }

  EventSink& events_;
  ModelProgress progress_;
  uint64_t mb_;
  uint64_t cap_;
  std::filesystem::path partial_;
  uint64_t offset_;
  std::string url_;
  const std::atomic<bool>& cancel_;
  int fd_ = -1;
  // The body's length as the head states it.
  std::optional<uint64_t> expected_body_;
  uint64_t body_bytes_ = 0;
  MonotonicClock::time_point last_event_;
  std::optional<Error> failure_;
  bool cancelled_ = false;
  bool complete_already_ = false;
  bool partial_too_long_ = false;
  bool too_large_ = false;
};

}  // namespace tovu::desktop::worker
