#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tovu {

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
    bool send(T message) const { return !send_or_return(std::move(message)); }

    // Queues the message; hands it back when the receiver is gone, so the
    // caller can pass it on elsewhere.
    std::optional<T> send_or_return(T message) const {
      if (!state_) return message;
      std::lock_guard guard(state_->lock);
      if (state_->receiver_gone) return message;
      state_->queue.push_back(std::move(message));
      state_->changed.notify_all();
      return std::nullopt;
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
      state_->changed.wait_for(guard, limit, [&] { return ready(); });
      return take(out);
    }

    // Takes the oldest message, waiting as long as it takes; none once every
    // sender is gone and nothing is left.
    std::optional<T> receive() {
      std::unique_lock guard(state_->lock);
      state_->changed.wait(guard, [&] { return ready(); });
      std::optional<T> out;
      take(out);
      return out;
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    bool ready() const { return !state_->queue.empty() || state_->senders == 0; }
    Received take(std::optional<T>& out) {
      if (!state_->queue.empty()) {
        out.emplace(std::move(state_->queue.front()));
        state_->queue.pop_front();
        return Received::kMessage;
      }
      return state_->senders == 0 ? Received::kDisconnected : Received::kTimeout;
    }

    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace tovu
