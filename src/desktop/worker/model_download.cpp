#include "desktop/worker/model_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "desktop/worker/elapsed.h"
#include "desktop/worker/http_get.h"
#include "desktop/worker/http_status.h"
#include "desktop/worker/model_events.h"
#include "desktop/worker/sha256_file.h"
#include "platform/fd_write.h"
#include "platform/names.h"

namespace tovu::desktop::worker {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kProgressIntervalMs = 200;
constexpr std::string_view kInterrupted = "download interrupted: error decoding response body";
constexpr std::string_view kCancelled = "download cancelled";

Error status_error(long status, const std::string& url) {
  std::string_view kind = status < 500 ? "client" : "server";
  return error_from_format("download failed: HTTP status {} error ({}) for url ({})", kind,
                           status_with_reason(status), url);
}

// One file's transfer into its partial file.
class FileFetch final : public HttpReceiver {
 public:
  FileFetch(EventSink& events, const ModelFile& file, uint64_t index, uint64_t count,
            fs::path partial, uint64_t offset, std::string url, const std::atomic<bool>& cancel)
      : events_(events),
        progress_{file.key, index, count, 0, 0},
        mb_(file.mb),
        partial_(std::move(partial)),
        offset_(offset),
        url_(std::move(url)),
        cancel_(cancel) {}
  ~FileFetch() override {
    if (fd_ >= 0) ::close(fd_);
  }

  bool on_head(const HttpHead& head) override {
    if (head.status >= 400 && head.status <= 599) {
      // A partial file that already holds the whole file is refused a range.
      if (head.status == 416 && offset_ > 0 && head.content_range &&
          parse_unsatisfied_range(*head.content_range) == offset_) {
        complete_already_ = true;
        progress_.received = progress_.total = offset_;
        return false;
      }
      failure_ = status_error(head.status, url_);
      return false;
    }
    bool append = false;
    if (head.status == 206) {
      // Only a range that continues exactly where the partial file ends, up to
      // the end of the file, may be written.
      auto range = head.content_range ? parse_content_range(*head.content_range) : std::nullopt;
      if (!range || range->first != offset_ ||
          (range->complete_length && range->last + 1 != *range->complete_length)) {
        failure_ = error_from_format(
            "download failed: partial content does not continue from byte {} (Content-Range "
            "\"{}\") for url ({})",
            offset_, head.content_range.value_or(""), url_);
        return false;
      }
      append = offset_ > 0;
    } else if (head.status != 200) {
      failure_ = error_from_format("download failed: unexpected HTTP status ({}) for url ({})",
                                   status_with_reason(head.status), url_);
      return false;
    }
    stated_length_ = head.content_length;
    progress_.total = stated_length_ ? *stated_length_ + (append ? offset_ : 0) : mb_ << 20;
    int flags = append ? (O_WRONLY | O_APPEND) : (O_WRONLY | O_CREAT | O_TRUNC);
    fd_ = ::open(partial_.c_str(), flags | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      failure_ = wrap_io_error(errno);
      return false;
    }
    progress_.received = append ? offset_ : 0;
    last_event_ = MonotonicClock::now();
    return true;
  }

  bool on_chunk(std::string_view data) override {
    if (cancel_.load()) {
      cancelled_ = true;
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

  // Turns the transfer's end into the file's outcome, closing the partial file.
  Status<> finish(const HttpOutcome& outcome) {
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
    if (outcome.end == End::kBodyFailed) return error_from_message(kInterrupted);
    if (stated_length_ && body_bytes_ != *stated_length_) return error_from_message(kInterrupted);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return wrap_io_error(errno);
    return {};
  }

  const ModelProgress& progress() const { return progress_; }

 private:
  EventSink& events_;
  ModelProgress progress_;
  uint64_t mb_;
  fs::path partial_;
  uint64_t offset_;
  std::string url_;
  const std::atomic<bool>& cancel_;
  int fd_ = -1;
  std::optional<uint64_t> stated_length_;
  uint64_t body_bytes_ = 0;
  MonotonicClock::time_point last_event_;
  std::optional<Error> failure_;
  bool cancelled_ = false;
  bool complete_already_ = false;
};

// Programs and libraries: downloaded code, put in place only when its digest is
// known and matches.
bool is_program_file(std::string_view file_name) {
  if (file_name == platform::kFfmpegProgram) return true;
  for (std::string_view ext : {".exe", ".dll", ".so"}) {
    if (file_name.ends_with(ext)) return true;
  }
  return file_name.find(".so.") != std::string_view::npos;
}

uint64_t existing_length(const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return 0;
  if (fs::is_directory(st)) return 0;
  uint64_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

Status<> check_program_digest(const fs::path& partial, const ModelFile& file,
                              const std::string& expected) {
  TOVU_ASSIGN(std::string actual, sha256_file_hex(partial));
  if (actual == expected) return {};
  // A resumed copy of wrong bytes would never match; start it afresh next time.
  std::error_code ec;
  fs::remove(partial, ec);
  return error_from_format("download failed: the SHA-256 digest of {} does not match", file.key);
}

Status<> download_file(EventSink& events, const DownloadConfig& config, const fs::path& models,
                       const ModelFile& file, uint64_t index, uint64_t count,
                       const std::atomic<bool>& cancel) {
  const fs::path final_path = models / file.dest;
  std::error_code ec;
  if (fs::exists(final_path, ec)) return {};
  fs::create_directories(final_path.parent_path(), ec);
  if (ec) return wrap_io_error(ec.value());
  const fs::path partial = partial_path(final_path);
  const uint64_t offset = existing_length(partial);

  const std::string* digest = nullptr;
  if (is_program_file(final_path.filename().string())) {
    auto known = config.program_digests.find(file.key);
    if (known == config.program_digests.end()) {
      return error_from_format("download refused: no SHA-256 digest is known for {}", file.key);
    }
    digest = &known->second;
  }

  const std::string url = config.base + "/" + file.key;
  FileFetch fetch(events, file, index, count, partial, offset, url, cancel);
  HttpGetOptions options;
  if (offset > 0) options.range_from = offset;
  options.connect_timeout = config.connect_timeout;
  options.stall_timeout = config.stall_timeout;
  options.should_abort = [&cancel] { return cancel.load(); };
  HttpOutcome outcome = http_get(url, options, fetch);
  TOVU_TRY(fetch.finish(outcome));

  if (digest) TOVU_TRY(check_program_digest(partial, file, *digest));
  if (::rename(partial.c_str(), final_path.c_str()) != 0) return wrap_io_error(errno);
  ModelProgress done = fetch.progress();
  done.received = done.total;
  (void)emit_model_progress(events, done);
  return {};
}

Status<> download_all(const AppHandle& app, const DownloadConfig& config,
                      const std::vector<ModelFile>& files, const std::atomic<bool>& cancel) {
  TOVU_ASSIGN(const fs::path models, models_dir(app.paths));
  TOVU_TRY(check_download_base(config.base));
  for (size_t i = 0; i < files.size(); ++i) {
    TOVU_TRY(download_file(app.events, config, models, files[i], i, files.size(), cancel));
  }
  return {};
}

}  // namespace

fs::path partial_path(const fs::path& final_path) {
  std::string name = final_path.filename().string();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return final_path.parent_path() / (name + ".part");
  return final_path.parent_path() / (name.substr(0, dot) + ".part");
}

void run_model_download(AppHandle app, const DownloadConfig& config, std::vector<ModelFile> files,
                        CancelFlag cancel, DownloadSlot& slot) {
  Status<> outcome = download_all(app, config, files, *cancel);
  slot.finish();
  if (outcome) {
    (void)emit_event(app.events, kModelDoneEvent, JsonValue::Object{});
  } else {
    (void)emit_event(app.events, kModelErrorEvent,
                     serialize_model_error(outcome.error().chain_text()));
  }
}

}  // namespace tovu::desktop::worker
