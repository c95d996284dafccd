#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tovu::telemetry {

// An unbounded channel with many senders and one receiver. Sending never
// waits for the receiver; it fails only once the receiver is gone. The
// receiver learns when every sender is gone.
template <typename T>
class Channel {
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<T> queue;
    size_t senders = 1;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
      if (state_) {
        std::lock_guard guard(state_->lock);
        ++state_->senders;
      }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() {
      if (!state_) return;
      std::lock_guard guard(state_->lock);
      if (--state_->senders == 0) state_->changed.notify_all();
    }

    // False when the receiver is gone; the message is then dropped.
    bool send(T message) const {
      if (!state_) return false;
      std::lock_guard guard(state_->lock);
      if (state_->receiver_gone) return false;
      state_->queue.push_back(std::move(message));
      state_->changed.notify_all();
      return true;
    }

    // Waits at most `limit` for the receiver to go; true when it has.
    bool wait_receiver_gone(std::chrono::milliseconds limit) const {
      if (!state_) return true;
      std::unique_lock guard(state_->lock);
      return state_->changed.wait_for(guard, limit, [&] { return state_->receiver_gone; });
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
  };

  enum class Received { kMessage, kTimeout, kDisconnected };

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard guard(state_->lock);
      state_->receiver_gone = true;
      state_->queue.clear();
      state_->changed.notify_all();
    }

    // Takes the oldest message, waiting at most `limit` for one. Messages sent
    // before the last sender went are still delivered first.
    Received receive_for(std::chrono::milliseconds limit, std::optional<T>& out) {
      std::unique_lock guard(state_->lock);
      state_->changed.wait_for(guard, limit,
                               [&] { return !state_->queue.empty() || state_->senders == 0; });
      if (!state_->queue.empty()) {
        out.emplace(std::move(state_->queue.front()));
        state_->queue.pop_front();
        return Received::kMessage;
      }
      return state_->senders == 0 ? Received::kDisconnected : Received::kTimeout;
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace tovu::telemetry
