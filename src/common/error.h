#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tovu {

// The system's one error value: an ordered chain of texts, outermost first.
// The first text is the error's own message; each following one is the cause of
// the one before it.
class Error {
 public:
  Error() : chain_{std::string()} {}
  explicit Error(std::string message) : chain_{std::move(message)} {}

  const std::vector<std::string>& chain() const { return chain_; }

  // The error's own message only.
  const std::string& plain_text() const { return chain_.front(); }
  // Every text, outermost first, joined by ": ".
  std::string chain_text() const;

  // Puts a context text in front of this error.
  Error&& with_context(std::string context) &&;

 private:
  std::vector<std::string> chain_;
};

Error error_from_message(std::string_view message);

template <typename... Args>
Error error_from_format(fmt::format_string<Args...> templ, Args&&... args) {
  return Error(fmt::format(templ, std::forward<Args>(args)...));
}

Error error_with_context(std::string_view context, Error cause);

// The system's message for an operating-system error code, then " (os error N)".
std::string os_error_text(int os_code);

// An operating-system failure as an error value.
Error wrap_io_error(int os_code);

// The texts failure wrappers use when a text file is not valid UTF-8.
inline constexpr std::string_view kInvalidUtf8Stream = "stream did not contain valid UTF-8";

}  // namespace tovu
