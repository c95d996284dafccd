#include "desktop/worker/file_fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/atomic_file.h"
#include "desktop/worker/http_status.h"
#include "platform/fd_write.h"

namespace tovu::desktop::worker {

namespace {

constexpr uint64_t kProgressIntervalMs = 200;
constexpr std::string_view kInterrupted = "download interrupted: error decoding response body";
constexpr std::string_view kCancelled = "download cancelled";

Error status_error(long status, const std::string& url) {
  std::string_view kind = status < 500 ? "client" : "server";
  return error_from_format("download failed: HTTP status {} error ({}) for url ({})", kind,
                           status_with_reason(status), url);
}

// What If-Range may carry: a strong entity tag, else the date of the
// version.
std::optional<std::string> version_validator(const HttpHead& head) {
  if (head.etag && !head.etag->empty() && !head.etag->starts_with("W/")) return head.etag;
  if (head.last_modified && !head.last_modified->empty()) return head.last_modified;
  return std::nullopt;
}

}  // namespace

std::filesystem::path validator_path(const std::filesystem::path& partial) {
  return std::filesystem::path(partial).concat(".validator");
}

uint64_t body_cap(const ModelFile& file) { return std::max<uint64_t>(file.mb, 1) << 21; }

FileFetch::FileFetch(EventSink& events, const ModelFile& file, uint64_t index, uint64_t count,
                     std::filesystem::path partial, uint64_t offset, std::string url,
                     const std::atomic<bool>& cancel)
    : events_(events),
      progress_{file.key, index, count, 0, 0},
      mb_(file.mb),
      cap_(body_cap(file)),
      partial_(std::move(partial)),
      offset_(offset),
      url_(std::move(url)),
      cancel_(cancel) {}

FileFetch::~FileFetch() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileFetch::on_head(const HttpHead& head) {
  if (head.status >= 400 && head.status <= 599) {
    // A refused range states the file's length: a partial file of exactly that
    // length is already complete; a longer one can never be resumed.
    if (head.status == 416 && offset_ > 0 && head.content_range) {
      auto length = parse_unsatisfied_range(*head.content_range);
      if (length == offset_) {
        complete_already_ = true;
        progress_.received = progress_.total = offset_;
        return false;
      }
      partial_too_long_ = length && *length < offset_;
    }
    failure_ = status_error(head.status, url_);
    return false;
  }
  bool append = false;
  if (head.status == 206) {
    if (auto checked = check_partial_content(head); !checked) {
      failure_ = std::move(checked).error();
      return false;
    }
    append = offset_ > 0;
  } else if (head.status == 200) {
    expected_body_ = head.content_length;
  } else {
    failure_ = error_from_format("download failed: unexpected HTTP status ({}) for url ({})",
                                 status_with_reason(head.status), url_);
    return false;
  }
  if (expected_body_ && exceeds_cap(append ? offset_ : 0, *expected_body_)) {
    failure_ = too_large();
    return false;
  }
  progress_.total = expected_body_ ? *expected_body_ + (append ? offset_ : 0) : mb_ << 20;
  int flags = append ? (O_WRONLY | O_APPEND) : (O_WRONLY | O_CREAT | O_TRUNC);
  fd_ = ::open(partial_.c_str(), flags | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    failure_ = wrap_io_error(errno);
    return false;
  }
  // A partial file started afresh belongs to the version this response
  // sends; its validator goes beside it only now that the older bytes are
  // gone, so a resume can never join two versions.
  if (!append) {
    if (auto validator = version_validator(head)) {
      if (auto saved = write_file_atomic(validator_path(partial_), *validator); !saved) {
        failure_ = std::move(saved).error();
        return false;
      }
    } else {
      std::error_code ec;
      std::filesystem::remove(validator_path(partial_), ec);
    }
  }
  progress_.received = append ? offset_ : 0;
  last_event_ = MonotonicClock::now();
  return true;
}

// Partial content is written only when it continues exactly where the partial
// file ends, shows that it runs to the end of the file (so the file's length
// must be stated), and its stated length agrees with the range: anything less
// would be put in place as a finished file.
Status<> FileFetch::check_partial_content(const HttpHead& head) {
  auto range = head.content_range ? parse_content_range(*head.content_range) : std::nullopt;
  if (!range || range->first != offset_ || !range->complete_length ||
      range->last + 1 != *range->complete_length) {
    return error_from_format(
        "download failed: partial content does not continue from byte {} to the end of the file "
        "(Content-Range \"{}\") for url ({})",
        offset_, head.content_range.value_or(""), url_);
  }
  const uint64_t length = range->last - range->first + 1;
  if (head.content_length && *head.content_length != length) {
    return error_from_format(
        "download failed: partial content of {} bytes does not match its Content-Range \"{}\" for "
        "url ({})",
        *head.content_length, *head.content_range, url_);
  }
  expected_body_ = length;
  return {};
}

bool FileFetch::on_chunk(std::string_view data) {
  if (cancel_.load()) {
    cancelled_ = true;
    return false;
  }
  // Bytes past the stated end belong to no file.
  if (expected_body_ && data.size() > *expected_body_ - body_bytes_) {
    failure_ = error_from_message(kInterrupted);
    return false;
  }
  // Nor does a body without a stated end that outgrows any file of its kind.
  if (exceeds_cap(progress_.received, data.size())) {
    too_large_ = true;
    failure_ = too_large();
    return false;
  }
  if (!platform::write_all(fd_, data)) {
    failure_ = wrap_io_error(errno);
    return false;
  }
  progress_.received += data.size();
  body_bytes_ += data.size();
  auto now = MonotonicClock::now();
  if (elapsed_ms(last_event_, now) >= kProgressIntervalMs) {
    (void)emit_model_progress(events_, progress_);
    last_event_ = now;
  }
  return true;
}

Status<> FileFetch::finish(const HttpOutcome& outcome) {
  using End = HttpOutcome::End;
  if (cancelled_ || outcome.end == End::kAborted ||
      (outcome.end == End::kBodyFailed && cancel_.load())) {
    return error_from_message(kCancelled);
  }
  if (failure_) return std::move(*failure_);
  if (outcome.end == End::kRequestFailed) {
    return error_from_format("download failed: {}", outcome.description);
  }
  if (complete_already_) return {};
  if (outcome.end == End::kTooSlow) {
    return error_from_format("download interrupted: {}", outcome.description);
  }
  if (outcome.end == End::kBodyFailed) return error_from_message(kInterrupted);
  if (expected_body_ && body_bytes_ != *expected_body_) return error_from_message(kInterrupted);
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return wrap_io_error(errno);
  return {};
}

Error FileFetch::too_large() const {
  return error_from_format(
      "download failed: the file at {} is larger than {} MiB, twice its expected size", url_,
      cap_ >> 20);
}

}  // namespace tovu::desktop::worker
