#pragma once

#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <utility>

#include "common/error.h"
#include "common/result.h"

namespace tovu::tensor {

// A failed tensor operation, carrying the tensor layer's own message. The
// network works with these and turns them into the system's Error at its edge.
class TensorError {
 public:
  TensorError() = default;
  explicit TensorError(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

template <typename T>
using TensorResult = Result<T, TensorError>;
using TensorStatus = Status<TensorError>;

template <typename... Args>
TensorError tensor_error(fmt::format_string<Args...> templ, Args&&... args) {
  return TensorError(fmt::format(templ, std::forward<Args>(args)...));
}

// The failure as an Error whose chain is its one message.
Error wrap_tensor_error(TensorError failure);

// The value (if any), or the failure as an Error.
template <typename T>
Result<T> wrap_tensor_result(TensorResult<T> result) {
  if (!result) return wrap_tensor_error(std::move(result).error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

}  // namespace tovu::tensor
