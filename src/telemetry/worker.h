#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/channel.h"
#include "telemetry/event.h"
#include "telemetry/http_client.h"
#include "telemetry/message.h"

namespace tovu::telemetry {

inline constexpr std::string_view kInstallIdFile = "telemetry-id";
inline constexpr std::string_view kQueueFile = "telemetry-queue.jsonl";

// A batch this large is uploaded at once; a smaller one after the interval.
inline constexpr size_t kFlushBatchSize = 20;
inline constexpr auto kFlushInterval = std::chrono::seconds(30);
// The longest wait for a message before the flush rule runs anyway.
inline constexpr auto kMessageWait = std::chrono::seconds(5);
// What a failed upload keeps of the batch, and what is loaded from and written
// to the queue file: the newest events.
inline constexpr size_t kMaxKeptEvents = 500;

using TelemetryChannel = Channel<TelemetryMessage>;

// What the application hands to the telemetry thread.
struct TelemetryStart {
  std::filesystem::path config_dir;  // empty: names resolve against the current folder
  std::string app;
  std::string version;
  bool enabled = false;
  std::string session_id;
  Clock::time_point start;
  // Turns true once the application is exiting: the upload of the flush rule
  // or of a crash report that is in flight is then given up and no new one is
  // made, so that the events reach the queue file before the process ends.
  std::shared_ptr<const std::atomic<bool>> stopping = nullptr;
};

// The telemetry thread's state and its steps, driven by telemetry_worker with
// the clock's readings (the tests drive it with their own).
class TelemetryWorker {
 public:
  TelemetryWorker(TelemetryStart start, HttpClient client);

  // The start: install identifier; when enabled, the newest queued events of
  // earlier runs and the upload of a pending crash report. The queue file stays
  // until an upload that carries its events is accepted; a disabled run drops it.
  void begin(Clock::time_point now);

  // Handles one message; false when the loop ends (after Shutdown).
  bool handle(TelemetryMessage message, Clock::time_point now);

  // Uploads when the batch is large enough or has waited long enough.
  void apply_flush_rule(Clock::time_point now);

  // The end of the run, at Shutdown or when every sender is gone.
  void finish(Clock::time_point now);

  const std::vector<Event>& batch() const { return batch_; }
  bool enabled() const { return start_.enabled; }
  const std::string& install_id() const { return install_id_; }

 private:
  std::filesystem::path file(std::string_view name) const { return start_.config_dir / name; }
  void load_install_id();
  void upload_pending_crash_report();
  void record(std::string name, std::optional<double> d, Clock::time_point now);
  void set_enabled(bool enabled, Clock::time_point now);
  void drop_everything();
  // Uploads the whole batch; true when it was accepted (the batch and the queue
  // file are then gone). `stop` gives the upload up.
  bool flush(const std::atomic<bool>* stop);
  const std::atomic<bool>* stopping() const { return start_.stopping.get(); }

  TelemetryStart start_;
  HttpClient client_;
  std::string endpoint_;
  std::string install_id_;
  std::vector<Event> batch_;
  Clock::time_point last_flush_;
};

// The telemetry thread's body: runs the worker until Shutdown or until every
// sender is gone. A fault in a step (such as memory running out) costs that
// step only; nothing escapes the thread.
void telemetry_worker(TelemetryChannel::Receiver receiver, TelemetryStart start);

}  // namespace tovu::telemetry
