#include "desktop/shell/command_bridge.h"

#include <memory>

#include "common/json_writer.h"
#include "desktop/dispatch.h"

namespace tovu::desktop::shell {

InvokeHandler command_handler(const DesktopApp& app) {
  return [&app](std::string_view name, const JsonValue& args, InvokeReply& reply) {
    // A command may answer later from another thread, so the reply is shared
    // with its responder.
    auto shared = std::make_shared<InvokeReply>(std::move(reply));
    handle_invoke(app, name, InvokeBody(args), [shared](CommandReply answer) {
      if (answer.ok) {
        shared->resolve(answer.value);
      } else if (const std::string* text = answer.value.as_string()) {
        shared->reject(*text);
      } else {
        shared->reject(json_compact(answer.value));
      }
    });
    return true;
  };
}

}  // namespace tovu::desktop::shell
