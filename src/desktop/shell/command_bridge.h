#pragma once

#include "desktop/desktop_app.h"
#include "desktop/shell/invoke_reply.h"
#include "desktop/shell/shell.h"

namespace tovu::desktop::shell {

// The page's calls handed to the back-end's command dispatcher; a name it
// does not know is rejected with "Command <name> not found".
InvokeHandler command_handler(const DesktopApp& app);

// The back-end's URL opener over the system's default handler.
class SystemUrlOpener final : public UrlOpener {
 public:
  Status<> open_url(const std::string& url) override { return open_url_with_system(url); }
};

}  // namespace tovu::desktop::shell
