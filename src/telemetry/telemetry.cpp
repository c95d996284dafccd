/*
 * Starts the telemetry thread and gives the application a handle for reaching it. The handle and
 * the worker share the session id text, the start time and the stop flag, while events and the
 * shutdown message travel through the channel.
 */
#include "telemetry/telemetry.h"

#include <system_error>
#include <thread>

#include "telemetry/random_id.h"

namespace tovu::telemetry {

TelemetryHandle start_telemetry(const std::filesystem::path& config_dir, std::string version,
                                bool enabled) {
  auto [sender, receiver] = TelemetryChannel::make();
  // Eight random bytes make 16 hex digits.
  auto session_id = std::make_shared<const std::string>(random_hex_id(8));
  Clock::time_point start = Clock::now();
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  TelemetryStart handed{config_dir, "tovu",  std::move(version), enabled, *session_id,
                        start,      stopping};
  try {
    // A detached thread cannot be joined, which is why telemetry_shutdown waits for the receiver
    // to go instead.
    std::thread(telemetry_worker, std::move(receiver), std::move(handed)).detach();
  } catch (const std::system_error&) {
    // The receiver went with the failed start; every send now fails quietly.
  }
  return TelemetryHandle{std::move(sender), start, std::move(session_id), std::move(stopping)};
}

Event telemetry_event(const TelemetryHandle& handle, std::string name, std::optional<double> d) {
  return session_event(std::move(name), d, *handle.session_id, handle.start, Clock::now());
}

void telemetry_track(const TelemetryHandle& handle, std::string name) {
  handle.sender.send(telemetry_event(handle, std::move(name)));
}

void telemetry_shutdown(const TelemetryHandle& handle) {
  // The flag is set before the message is sent, so work that watches it can end without first
  // reading the channel.
  if (handle.stopping) handle.stopping->store(true);
  handle.sender.send(Shutdown{});
  // Bounds the wait, so a slow worker delays the exit by about 400 ms at most.
  handle.sender.wait_receiver_gone(std::chrono::milliseconds(400));
}

}  // namespace tovu::telemetry
