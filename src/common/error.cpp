/*
 * Builds error chains and prints them: each new context goes in at the front, so the vector is
 * already in the order chain_text joins.
 */
#include "common/error.h"

#include <system_error>

namespace tovu {

std::string Error::chain_text() const {
  std::string text;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) text += ": ";
    text += chain_[i];
  }
  return text;
}

// The returned reference is to this same object, so it must be moved out before that object dies.
Error&& Error::with_context(std::string context) && {
  chain_.insert(chain_.begin(), std::move(context));
  return std::move(*this);
}

Error error_from_message(std::string_view message) { return Error(std::string(message)); }

Error error_with_context(std::string_view context, Error cause) {
  return std::move(cause).with_context(std::string(context));
}

std::string os_error_text(int os_code) {
  return fmt::format("{} (os error {})", std::system_category().message(os_code), os_code);
}

Error wrap_io_error(int os_code) { return Error(os_error_text(os_code)); }

}  // namespace tovu
