#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/json_value.h"

namespace tovu::desktop::shell {

// The answer to one command call from the page. It settles the page's promise
// exactly once and may be moved to, and answered from, any thread; a reply
// dropped without an answer rejects, so no promise is left waiting.
class InvokeReply {
 public:
  // Receives true and a JSON text, or false and an error text; called once.
  using Settle = std::function<void(bool ok, std::string text)>;

  explicit InvokeReply(Settle settle) : settle_(std::move(settle)) {}
  InvokeReply(InvokeReply&& other) noexcept : settle_(std::move(other.settle_)) {
    other.settle_ = nullptr;
  }
  InvokeReply& operator=(InvokeReply&&) = delete;
  ~InvokeReply();

  void resolve(const JsonValue& value);
  void reject(std::string_view text);
  bool answered() const { return !settle_; }

 private:
  void settle(bool ok, std::string text);
  Settle settle_;
};

// Runs the command `name` with `args`, answering through `reply` now or later.
// Returns false when no command has that name; the reply is then untouched.
using InvokeHandler =
    std::function<bool(std::string_view name, const JsonValue& args, InvokeReply& reply)>;

}  // namespace tovu::desktop::shell
