#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "common/error.h"
#include "desktop/shell/app_config.h"
#include "desktop/shell/invoke_reply.h"
#include "desktop/shell/media_scope.h"
#include "desktop/shell/media_server.h"
#include "desktop/worker/event_sink.h"

namespace tovu::desktop::shell {

// Hands an address to the system's default handler.
using OpenUrlFn = std::function<Status<>(const std::string& url)>;

// The system's URL opener (GIO's default handler for the address's scheme).
Status<> open_url_with_system(const std::string& url);

class Shell;

// Events for the page, from any thread: each is handed to the user-interface
// thread and from there to the page's listeners.
class PageEvents final : public worker::EventSink {
 public:
  explicit PageEvents(Shell& shell) : shell_(shell) {}
  void deliver(std::string_view event, const std::string& payload) override;

 private:
  Shell& shell_;
};

// The running application: its configuration, its one window and the page's
// way to the back-end. It lives until the process ends; the window and view
// are touched only on the user-interface thread.
class Shell {
 public:
  Shell(AppConfig config, OpenUrlFn open_url)
      : config(std::move(config)), open_url(std::move(open_url)) {}
  Shell(const Shell&) = delete;

  const AppConfig config;
  const OpenUrlFn open_url;
  // The page's commands; set once before the event loop starts.
  InvokeHandler invoke;
  MediaScope media;
  // Plays the files of `media` to the page; started with the page's bridge.
  MediaServer media_server{media};
  PageEvents events{*this};
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};

// Registers the page's scheme (the embedded front-end, served with the
// content security policy) on `context`.
void register_schemes(Shell& shell, WebKitWebContext* context);

// Connects the host object's channel, the page's navigation rules and the
// window's file drags to `view`, starts the media server and injects the host
// object.
void connect_page_bridge(Shell& shell, WebKitWebView* view);

// Offers no reload or history items in the web view's context menu and
// refuses the reload keys, so the page's state cannot be thrown away.
void guard_page_from_reload(WebKitWebView* view);

// Creates the window "main" showing the start page, in `app`, in the dark
// variant of the GTK theme like the page.
void create_main_window(Shell& shell, GtkApplication* app);

// Hands `payload` (a JSON text) to the page: to the listeners of the event
// `name`, or for `kind` "drag" to the file-drag handlers. User-interface
// thread only; does nothing once the window is gone.
void deliver_to_page(Shell& shell, std::string_view kind, std::string_view name,
                     std::string_view payload);

}  // namespace tovu::desktop::shell
