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
    load_queue();
    upload_pending_crash_report();
  }
  // The events of a disabled run are dropped here too.
  remove_quietly(file(kQueueFile));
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

void TelemetryWorker::load_queue() {
  // Read as bytes: a line that is not UTF-8 is one damaged line, not a reason
  // to drop the whole queue.
  auto text = read_file_bytes(file(kQueueFile));
  if (!text) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A damaged or empty line costs only itself.
    if (!is_valid_utf8(line)) continue;
    if (std::optional<Event> event = parse_event_line(line)) batch_.push_back(std::move(*event));
  }
}

void TelemetryWorker::upload_pending_crash_report() {
  fs::path path = file(kCrashReportFile);
  auto text = read_text_file(path);
  if (!text) return;
  std::optional<CrashReport> report = parse_crash_report(*text);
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
  if (client_.post_json(telemetry_api_base() + "/api/crash", body)) remove_quietly(path);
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
  flush();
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
  flush();
  last_flush_ = now;
}

void TelemetryWorker::finish(Clock::time_point now) {
  if (!start_.enabled) return;
  record("app_close", millis_since(start_.start, now), now);
  // The queue is on disk before the upload starts, so a process that ends
  // during the upload loses nothing; it goes once the upload is accepted.
  std::string lines;
  for (const Event& event : batch_) lines += event_line(event) + "\n";
  (void)write_file_atomic(file(kQueueFile), lines);
  if (flush()) remove_quietly(file(kQueueFile));
}

bool TelemetryWorker::flush() {
  if (batch_.empty() || !start_.enabled) return false;
  JsonValue::Array events;
  for (const Event& event : batch_) events.push_back(event_upload_json(event));
  std::string body = json_compact(JsonValue::Object{
      {"app", start_.app},
      {"events", std::move(events)},
      {"installId", install_id_},
      {"os", platform::kPlatformName},
      {"version", start_.version},
  });
  auto status = client_.post_json(endpoint_, body);
  if (status && *status >= 200 && *status <= 299) {
    batch_.clear();
    return true;
  }
  if (batch_.size() > kMaxKeptEvents) {
    batch_.erase(batch_.begin(), batch_.end() - static_cast<std::ptrdiff_t>(kMaxKeptEvents));
  }
  return false;
}

void telemetry_worker(TelemetryChannel::Receiver receiver, TelemetryStart start) {
  platform::set_current_thread_name("telemetry");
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
  TelemetryWorker worker(std::move(start), std::move(client).value());
  worker.begin(Clock::now());
  while (true) {
    std::optional<TelemetryMessage> message;
    auto received = receiver.receive_for(kMessageWait, message);
    if (received == TelemetryChannel::Received::kDisconnected) {
      worker.finish(Clock::now());
      return;
    }
    if (message && !worker.handle(std::move(*message), Clock::now())) return;
    worker.apply_flush_rule(Clock::now());
  }
}

}  // namespace tovu::telemetry
