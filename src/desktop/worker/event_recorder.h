#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/worker/event_sink.h"

namespace tovu::desktop::worker {

struct RecordedEvent {
  std::string name;
  std::string payload;
  bool operator==(const RecordedEvent&) const = default;
};

// Keeps every event it receives, in order, for tests.
class EventRecorder final : public EventSink {
 public:
  void deliver(std::string_view event, const std::string& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), payload});
    }
    arrived_.notify_all();
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Waits, at most `limit`, until an event named `name` has arrived.
  bool wait_for(std::string_view name, std::chrono::milliseconds limit) {
    return wait_for_count(name, 1, limit);
  }

  // Waits, at most `limit`, until `count` events named `name` have arrived.
  bool wait_for_count(std::string_view name, size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] {
      size_t seen = 0;
      for (const auto& e : events_) seen += e.name == name;
      return seen >= count;
    });
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<RecordedEvent> events_;
};

}  // namespace tovu::desktop::worker
