/*
 * Both answers and the destructor's fallback go through settle(), which uses up the callback.
 */
#include "desktop/shell/invoke_reply.h"

#include "common/json_writer.h"

namespace tovu::desktop::shell {

InvokeReply::~InvokeReply() {
  if (settle_) settle(false, "the command ended without an answer");
}

void InvokeReply::resolve(const JsonValue& value) { settle(true, json_compact(value)); }

void InvokeReply::reject(std::string_view text) { settle(false, std::string(text)); }

void InvokeReply::settle(bool ok, std::string text) {
  if (!settle_) return;
  // Emptied before the call, so an answer made from inside the callback finds nothing left to
  // call.
  Settle settle = std::move(settle_);
  settle_ = nullptr;
  settle(ok, std::move(text));
}

}  // namespace tovu::desktop::shell
