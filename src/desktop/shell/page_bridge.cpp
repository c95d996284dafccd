/*
 * Links the page in the web view with the native side, both ways. Calls from the page arrive in
 * on_host_message, which checks where they come from and what kind they are, and are answered
 * through an InvokeReply, at once or later. Events go to the page as a script run by
 * deliver_to_page; PageEvents::deliver moves to the user-interface thread first, while the drag
 * handlers are called on it by GTK. connect_page_bridge sets this up and has to start the media
 * server before it makes the host script, which carries the server's address.
 */
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "common/json_writer.h"
#include "common/path_text.h"
#include "common/text.h"
#include "desktop/shell/file_dialog.h"
#include "desktop/shell/host_script.h"
#include "desktop/shell/shell.h"
#include "desktop/shell/ui_thread.h"
#include "desktop/shell/url_pattern.h"

namespace tovu::desktop::shell {

namespace {

// Settles the page's promise on the user-interface thread, whichever thread
// answers.
InvokeReply make_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  // The answer may come long after the message handler has returned, so both objects are held
  // until then. The callback gives the two references back, and so must run no more than once for
  // a call.
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  return InvokeReply([reply, context](bool ok, std::string text) {
    run_on_ui_thread([reply, context, ok, text = std::move(text)] {
      // Texts from the system need not be UTF-8, which JavaScriptCore takes
      // only: the answer would be lost.
      const std::string answer =
          utf8_lossy(ok ? "{\"ok\":true,\"value\":" + text + "}"
                        : "{\"ok\":false,\"error\":" + json_compact(text) + "}");
      // On success `text` is already JSON and goes in as it is; an error is plain text and is
      // quoted first. The page gets one string either way, such as {"ok":false,"error":"malformed
      // call"}.
      JSCValue* value = jsc_value_new_string(context, answer.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  });
}

// A missing address, one that is not a string and one outside the configured pattern get the same
// refusal, before anything is launched. Success resolves to null.
void open_url(Shell& shell, const JsonValue& message, InvokeReply& reply) {
  const JsonValue* url = message.find("url");
  if (!url || !url->as_string() ||
      !url_matches_pattern(*url->as_string(), shell.config.open_url_pattern)) {
    reply.reject("refusing to open an address outside " + shell.config.open_url_pattern);
    return;
  }
  Status<> opened = shell.open_url(*url->as_string());
  if (opened) {
    reply.resolve(nullptr);
  } else {
    reply.reject("could not open the browser: " + opened.error().chain_text());
  }
}

bool from_our_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  // The slash ends the host part: without it an address whose host merely begins with the app's
  // own would pass as well.
  const std::string origin = app_origin() + "/";
  return uri && std::string_view(uri).starts_with(origin);
}

// Returns TRUE on each path, which tells WebKit that the reply is taken care of, even when a
// command or a dialog settles it later. Each branch therefore has to settle `reply` or hand it on,
// or the page's promise would stay open.
gboolean on_host_message(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* script_reply, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  InvokeReply reply = make_reply(script_reply, jsc_value_get_context(value));
  // Only the app's own page talks to the back-end.
  if (!shell.view || !from_our_page(shell.view)) {
    reply.reject("calls are accepted only from the application's own page");
    return TRUE;
  }
  char* json = jsc_value_to_json(value, 0);
  // A value that has no JSON form gives null here; it is parsed as empty text, fails, and ends as
  // a malformed call.
  auto message = parse_json(json ? json : "");
  g_free(json);
  const JsonValue* kind = message ? message->find("kind") : nullptr;
  // Points into `message`, which has to stay alive and unchanged while `k` is in use.
  const std::string* k = kind ? kind->as_string() : nullptr;
  if (!k) {
    reply.reject("malformed call");
  } else if (*k == "invoke") {
    const JsonValue* name = message->find("command");
    const JsonValue* args = message->find("args");
    const std::string command = name && name->as_string() ? *name->as_string() : "";
    static const JsonValue kNoArgs = JsonValue::Object{};
    // A false return means that no command has this name, so the rejection is made here. A missing
    // "args" is passed on as an empty object, so that commands can look up members without a check
    // of their own.
    if (!shell.invoke || !shell.invoke(command, args ? *args : kNoArgs, reply)) {
      reply.reject(fmt::format("Command {} not found", command));
    }
  } else if (*k == "open" || *k == "save") {
    run_file_dialog(shell, *message, *k == "save", std::move(reply));
  } else if (*k == "openUrl") {
    open_url(shell, *message, reply);
  } else {
    reply.reject("malformed call");
  }
  return TRUE;
}

// The page stays the app's own: no navigation to any other address, no new
// windows.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // FALSE leaves the decision to WebKit's default, which goes ahead; this also covers the
  // decisions about responses.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string origin = app_origin();
  const std::string_view target = uri ? uri : "";
  // Compares with the bare origin or the origin and a slash, so that a longer host with the same
  // beginning is refused. A request without an address counts as empty text and is refused too.
  if (target == origin || target.starts_with(origin + "/")) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// File drags over the window, taken from the web view so that a dropped file
// becomes a list of paths for the page instead of a navigation.
struct DragState {
  Shell* shell;
  // True from the first motion of a drag until its leave or drop has been told to the page, so
  // that "enter" is sent once per drag and not for each motion.
  bool inside = false;
  // True between the drop signal and the arrival of its data. It keeps the queued leave quiet and
  // marks the data as asked for here.
  bool dropped = false;
};

GdkAtom uri_list_target() { return gdk_atom_intern_static_string("text/uri-list"); }

bool carries_files(GtkWidget* widget, GdkDragContext* context) {
  // Atoms are interned, so equal names are equal pointers and no text has to be compared.
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_target()) return true;
  }
  return false;
}

void deliver_drag(Shell& shell, std::string_view type, const JsonValue& paths) {
  JsonValue payload = JsonValue::Object{{"type", JsonValue(type)}, {"paths", paths}};
  deliver_to_page(shell, "drag", "", json_compact(payload));
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                        gpointer data) {
  auto& drag = *static_cast<DragState*>(data);
  if (!carries_files(widget, context)) return FALSE;
  if (!drag.inside) {
    drag.inside = true;
    drag.dropped = false;
    deliver_drag(*drag.shell, "enter", JsonValue::Array{});
  }
  // GTK expects an answer to each motion, not just the first, so this stands outside the check
  // above. TRUE says that the drag is handled here and keeps the web view from treating it as its
  // own.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean leave_unless_dropped(gpointer data) {
  auto& drag = *static_cast<DragState*>(data);
  // Runs from the idle queue, after the drop signal if one followed the leave. Either `dropped` is
  // set by then, or the data has come already and cleared `inside`; in both cases no "leave" is
  // sent.
  if (drag.inside && !drag.dropped) {
    drag.inside = false;
    deliver_drag(*drag.shell, "leave", JsonValue::Array{});
  }
  return G_SOURCE_REMOVE;
}

// GTK sends a leave right before every drop; only a leave without a drop
// after it counts.
void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  g_idle_add(leave_unless_dropped, data);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                      gpointer data) {
  auto& drag = *static_cast<DragState*>(data);
  if (!carries_files(widget, context)) return FALSE;
  drag.dropped = true;
  // Asks the drag's source for the addresses; they arrive later in on_drag_data, which also
  // finishes the drag.
  gtk_drag_get_data(widget, context, uri_list_target(), time);
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                  guint, guint time, gpointer user) {
  auto& drag = *static_cast<DragState*>(user);
  // Data that on_drag_drop did not ask for is left to the web view. For its own data the signal is
  // stopped, so that the web view's handler does not use it a second time.
  if (!drag.dropped) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  drag.inside = false;
  drag.dropped = false;
  JsonValue::Array paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  // The list is null when the data holds no addresses. Addresses that are not local files give no
  // path and are skipped, so a "drop" can reach the page with an empty list.
  for (gchar** u = uris; u && *u; ++u) {
    if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
      // The scope gets the path with its bytes unchanged, and before the page hears of the drop,
      // so that a preview may ask for the file at once.
      drag.shell->media.allow_file(path);
      paths.emplace_back(path_to_text(path));
      g_free(path);
    }
  }
  g_strfreev(uris);
  gtk_drag_finish(context, TRUE, FALSE, time);
  deliver_drag(*drag.shell, "drop", paths);
}

}  // namespace

void connect_page_bridge(Shell& shell, WebKitWebView* view) {
  // Without it the page still works; only its previews do not play.
  if (Status<> started = shell.media_server.start(); !started)
    g_warning("media server: %s", started.error().chain_text().c_str());
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  const std::string channel(kHostChannel);
  const std::string allowed = app_origin() + "/*";
  const char* const allow_list[] = {allowed.c_str(), nullptr};
  // Injected before the page's own scripts run, so that they find the host object ready, and only
  // into the top frame of pages under the app's origin.
  WebKitUserScript* script = webkit_user_script_new(
      host_script(shell.media_server.base_url()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, channel.c_str(),
                                                                         nullptr);
  g_signal_connect(content, ("script-message-with-reply-received::" + channel).c_str(),
                   G_CALLBACK(on_host_message), &shell);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);

  // One record for all four handlers, since each relies on what the others have noted. It has to
  // outlive the view's signals and a leave check still waiting in the idle queue.
  auto* drag = new DragState{&shell};
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), drag);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), drag);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), drag);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), drag);
}

void deliver_to_page(Shell& shell, std::string_view kind, std::string_view name,
                     std::string_view payload) {
  // Without a view the event is dropped, not kept for later. `kind` and `name` are quoted here,
  // but `payload` goes into the script as it stands and must already be JSON.
  if (!shell.view) return;
  // Only UTF-8 is run: a file name of other bytes would lose the event.
  const std::string script = utf8_lossy(fmt::format(
      "window.__tovuDeliver({}, {}, {});", json_compact(kind), json_compact(name), payload));
  webkit_web_view_evaluate_javascript(shell.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void PageEvents::deliver(std::string_view event, const std::string& payload) {
  // The event name and payload are copied, because the caller's texts may be gone when the call
  // runs. The shell is held by reference and must still exist then.
  run_on_ui_thread([&shell = shell_, event = std::string(event), payload] {
    deliver_to_page(shell, "event", event, payload);
  });
}

Status<> open_url_with_system(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  Error failure(error ? error->message : "unknown failure");
  g_clear_error(&error);
  return failure;
}

}  // namespace tovu::desktop::shell
