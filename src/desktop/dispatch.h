#pragma once

#include <functional>
#include <string_view>

#include "common/json_value.h"
#include "desktop/command_args.h"
#include "desktop/desktop_app.h"

namespace tovu::desktop {

// How a command answers the front-end: resolved with its result (null when it
// has none), or rejected with its failure's text as a JSON string.
struct CommandReply {
  bool ok = true;
  JsonValue value;
  bool operator==(const CommandReply&) const = default;
};

// Settles the front-end's call; called exactly once for a handled command.
using Responder = std::function<void(CommandReply)>;

// Runs the command named `name` (matched whole, byte for byte) with the
// invoke's arguments. Every command answers at once, except check_updates,
// which answers later from the task runtime. False, with nothing answered,
// when no command has that name.
bool dispatch_command(const DesktopApp& app, std::string_view name, const InvokeBody& body,
                      Responder respond);

// The window framework's handling of one invoke: the dispatcher, or the
// rejection "Command <name> not found" for a name it does not know.
void handle_invoke(const DesktopApp& app, std::string_view name, const InvokeBody& body,
                   Responder respond);

}  // namespace tovu::desktop
