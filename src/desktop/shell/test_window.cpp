#include "desktop/shell/test_window.h"

#include <stdlib.h>

#include <thread>

namespace tovu::desktop::shell::testing {

using namespace std::chrono_literals;

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

namespace {

bool test_commands(std::string_view name, const JsonValue& args, InvokeReply& reply) {
  if (name == "echo") {
    reply.resolve(args);
  } else if (name == "fail") {
    reply.reject("could not write /x: No such file or directory (os error 2)");
  } else if (name == "twice") {
    reply.resolve("first");
    reply.reject("second");
  } else if (name == "later") {
    // Answered from another thread, as a task answers.
    std::thread([r = std::move(reply)]() mutable {
      std::this_thread::sleep_for(50ms);
      r.resolve(JsonValue::Object{{"from", "task"}});
    }).detach();
  } else if (name == "latin1") {
    // Texts from the system (file names, its messages) need not be UTF-8.
    reply.reject("cannot read /v/caf\xe9.mp4");
  } else if (name == "dropped") {
    // Returns without an answer: the promise still settles.
  } else if (name == "missing_models") {
    reply.resolve(JsonValue::Array{});
  } else if (name == "tovu_files") {
    JsonValue::Array queued;
    const JsonValue* paths = args.find("paths");
    for (const JsonValue& path :
         paths && paths->as_array() ? *paths->as_array() : JsonValue::Array{})
      queued.emplace_back(
          JsonValue::Object{{"id", static_cast<double>(queued.size() + 1)}, {"path", path}});
    reply.resolve(queued);
  } else {
    return false;
  }
  return true;
}

// GTK stays bound to the first display it opens, so the suites of one program
// share one X server and application, made for the first suite. The server
// ends with the program.
GtkApplication* start_screen() {
  static XvfbDisplay display;
  if (display.name().empty()) return nullptr;
  ::setenv("DISPLAY", display.name().c_str(), 1);
  ::setenv("GTK_A11Y", "none", 1);
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  GtkApplication* app =
      gtk_application_new("com.quillmere.tovu.windowtest", G_APPLICATION_NON_UNIQUE);
  if (!g_application_register(G_APPLICATION(app), nullptr, nullptr)) return nullptr;
  return app;
}

}  // namespace

GtkApplication* LiveWindow::app_;
Shell* LiveWindow::shell_;
std::vector<std::string> LiveWindow::opened_;

void LiveWindow::SetUpTestSuite() {
  static GtkApplication* const app = start_screen();
  app_ = app;
  ASSERT_NE(app_, nullptr) << "no private X server and GTK on it";
  opened_.clear();
  // Each suite's own window and page; like the program's, its shell lives on
  // to the end, as work queued for it may still arrive.
  shell_ = new Shell(make_app_config(), [](const std::string& url) -> Status<> {
    opened_.push_back(url);
    return {};
  });
  shell_->invoke = test_commands;
  create_main_window(*shell_, app_);
  ASSERT_TRUE(spin_until([] {
    return !webkit_web_view_is_loading(shell_->view) &&
           run("return typeof window.tovuHost") == "\"object\"";
  }));
}

void LiveWindow::TearDownTestSuite() {
  if (shell_ && shell_->window) gtk_widget_destroy(GTK_WIDGET(shell_->window));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

std::string LiveWindow::run(const std::string& body) {
  struct Call {
    bool done = false;
    std::string out;
  } call;
  const std::string wrapped =
      "try { return JSON.stringify(await (async () => {" + body +
      "})()); } catch (e) { return 'threw: ' + (typeof e === 'string' ? 'string ' + e : e); }";
  webkit_web_view_call_async_javascript_function(
      shell_->view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto& c = *static_cast<Call*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, &error);
        if (value) {
          char* text = jsc_value_to_string(value);
          c.out = text;
          g_free(text);
          g_object_unref(value);
        } else {
          c.out = std::string("script failed: ") + (error ? error->message : "?");
          g_clear_error(&error);
        }
        c.done = true;
      },
      &call);
  EXPECT_TRUE(spin_until([&] { return call.done; }));
  return call.out;
}

}  // namespace tovu::desktop::shell::testing
