#include "telemetry/worker.h"

#include <cctype>

#include "common/atomic_file.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "common/text_file.h"
#include "platform/names.h"
#include "platform/panic.h"
#include "platform/thread_name.h"
#include "telemetry/api_base.h"
#include "telemetry/crash_report.h"
#include "telemetry/queue_file.h"
#include "telemetry/random_id.h"

namespace tovu::telemetry {
namespace {

namespace fs = std::filesystem;

bool is_hex_id(std::string_view id) {
  if (id.size() < 16) return false;
  for (char c : id) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Runs one step of the thread; a fault in it (such as memory running out)
// costs that step, never the program.
template <typename Step>
void quietly(Step&& step) {
  try {
    step();
  } catch (...) {
  }
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

TelemetryWorker::TelemetryWorker(TelemetryStart start, HttpClient client)
    : start_(std::move(start)), client_(std::move(client)) {}

void TelemetryWorker::begin(Clock::time_point now) {
  endpoint_ = telemetry_api_base() + "/api/telemetry";
  load_install_id();
  if (start_.enabled) {
    batch_ = read_queue_file(file(kQueueFile), kMaxKeptEvents);
    upload_pending_crash_report();
  } else {
    remove_quietly(file(kQueueFile));
  }
  last_flush_ = now;
}

void TelemetryWorker::load_install_id() {
  auto text = read_text_file(file(kInstallIdFile));
  if (text) {
    std::string id(trim_white_space(*text));
    if (is_hex_id(id)) {
      for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      install_id_ = std::move(id);
      return;
    }
  }
  install_id_ = random_hex_id(16);
  std::error_code ec;
  fs::create_directories(start_.config_dir, ec);
  // When this fails the identifier serves this run only.
  (void)write_file_atomic(file(kInstallIdFile), install_id_);
}

void TelemetryWorker::upload_pending_crash_report() {
  fs::path path = file(kCrashReportFile);
  // A report that cannot be read counts as malformed: left in place, it would
  // keep every later crash from being reported.
  auto bytes = read_file_bytes(path);
  std::optional<CrashReport> report;
  if (bytes && is_valid_utf8(*bytes)) report = parse_crash_report(*bytes);
  if (!report) {
    remove_quietly(path);
    return;
  }
  std::string body = json_compact(JsonValue::Object{
      {"app", start_.app},
      {"backtrace", report->backtrace},
      {"installId", install_id_},
      {"location", report->location},
      {"message", report->message},
      {"os", platform::kPlatformName},
      {"thread", report->thread},
      {"version", start_.version},
  });
  // Any answer at all means the server has it; without one it waits for the
  // next start.
  if (client_.post_json(telemetry_api_base() + "/api/crash", body, stopping())) {
    remove_quietly(path);
  }
}

void TelemetryWorker::record(std::string name, std::optional<double> d, Clock::time_point now) {
  batch_.push_back(session_event(std::move(name), d, start_.session_id, start_.start, now));
}

bool TelemetryWorker::handle(TelemetryMessage message, Clock::time_point now) {
  return std::visit(Overloaded{
                        [&](Event& event) {
                          if (start_.enabled) batch_.push_back(std::move(event));
                          return true;
                        },
                        [&](SetEnabled& set) {
                          set_enabled(set.enabled, now);
                          return true;
                        },
                        [&](Shutdown&) {
                          finish(now);
                          return false;
                        },
                    },
                    message);
}

void TelemetryWorker::set_enabled(bool enabled, Clock::time_point now) {
  if (enabled == start_.enabled) {
    if (!enabled) drop_everything();
    return;
  }
  if (enabled) {
    record("analytics_on", std::nullopt, now);
    start_.enabled = true;
    return;
  }
  record("analytics_off", std::nullopt, now);
  // Not given up at exit: once switched off nothing is written to the queue
  // file, so this upload is the only way these events can go.
  flush(nullptr);
  start_.enabled = false;
  drop_everything();
}

void TelemetryWorker::drop_everything() {
  batch_.clear();
  remove_quietly(file(kQueueFile));
  remove_quietly(file(kCrashReportFile));
}

void TelemetryWorker::apply_flush_rule(Clock::time_point now) {
  bool due = batch_.size() >= kFlushBatchSize ||
             (!batch_.empty() && now >= last_flush_ && now - last_flush_ >= kFlushInterval);
  if (!due) return;
  flush(stopping());
  last_flush_ = now;
}

void TelemetryWorker::finish(Clock::time_point now) {
  if (!start_.enabled) return;
  record("app_close", millis_since(start_.start, now), now);
  // The queue is on disk before the upload starts, so a process that ends
  // during the upload loses nothing; it goes once the upload is accepted. This
  // upload is never given up: nothing is left to lose.
  (void)write_queue_file(file(kQueueFile), batch_, kMaxKeptEvents);
  flush(nullptr);
}

bool TelemetryWorker::flush(const std::atomic<bool>* stop) {
  if (batch_.empty() || !start_.enabled) return false;
  std::string body = R"({"app":)";
  append_json_string(body, start_.app);
  body += R"(,"events":[)";
  for (size_t i = 0; i < batch_.size(); ++i) {
    if (i > 0) body += ',';
    append_upload_event(body, batch_[i]);
  }
  body += R"(],"installId":)";
  append_json_string(body, install_id_);
  body += R"(,"os":)";
  append_json_string(body, platform::kPlatformName);
  body += R"(,"version":)";
  append_json_string(body, start_.version);
  body += '}';
  auto status = client_.post_json(endpoint_, body, stop);
  if (status && *status >= 200 && *status <= 299) {
    batch_.clear();
    remove_quietly(file(kQueueFile));
    return true;
  }
  if (batch_.size() > kMaxKeptEvents) {
    batch_.erase(batch_.begin(), batch_.end() - static_cast<std::ptrdiff_t>(kMaxKeptEvents));
  }
  return false;
}

void telemetry_worker(TelemetryChannel::Receiver receiver, TelemetryStart start) {
  platform::set_current_thread_name("telemetry");
  std::optional<TelemetryWorker> worker;
  quietly([&] {
    auto client = HttpClient::create(std::chrono::seconds(10));
    if (!client) client = HttpClient::create(std::chrono::seconds(30));
    if (!client) {
      // Only this thread gives up: the crash hook hears of it, the application
      // runs on and its later events are dropped.
      auto where = std::source_location::current();
      platform::run_panic_hook(platform::PanicInfo{client.error().chain_text(), where.file_name(),
                                                   where.line(), where.column()});
      return;
    }
    worker.emplace(std::move(start), std::move(client).value());
  });
  if (!worker) return;
  quietly([&] { worker->begin(Clock::now()); });
  while (true) {
    std::optional<TelemetryMessage> message;
    auto received = receiver.receive_for(kMessageWait, message);
    bool ends = received == TelemetryChannel::Received::kDisconnected ||
                (message && std::holds_alternative<Shutdown>(*message));
    quietly([&] {
      if (received == TelemetryChannel::Received::kDisconnected) {
        worker->finish(Clock::now());
      } else if (message) {
        worker->handle(std::move(*message), Clock::now());
      }
      if (!ends) worker->apply_flush_rule(Clock::now());
    });
    if (ends) return;
  }
}

}  // namespace tovu::telemetry
