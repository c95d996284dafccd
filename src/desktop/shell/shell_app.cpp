/*
 * Ties a Shell to a GTK application: the first activation creates the window and then runs
 * `setup`, while later ones only bring that window forward.
 */
#include "desktop/shell/shell_app.h"

namespace tovu::desktop::shell {

namespace {

struct RunContext {
  Shell& shell;
  std::function<void(Shell&)> setup;
};

void on_activate(GtkApplication* app, gpointer data) {
  auto& run = *static_cast<RunContext*>(data);
  if (run.shell.window) {
    on_second_instance(run.shell);
    return;
  }
  create_main_window(run.shell, app);
  run.setup(run.shell);
}

}  // namespace

void on_second_instance(Shell& shell) {
  if (!shell.window) return;
  gtk_widget_show(GTK_WIDGET(shell.window));
  gtk_window_present(shell.window);
}

int run_shell(Shell& shell, std::function<void(Shell&)> setup, std::function<void(Shell&)> exit) {
  GtkApplication* app =
      gtk_application_new(shell.config.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  // The signal handler keeps the address of `run`, so it must stay in this frame until the loop
  // has returned.
  RunContext run{shell, std::move(setup)};
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), &run);
  char* argv[] = {nullptr};
  const int status = g_application_run(G_APPLICATION(app), 0, argv);
  // This runs even if this process was never activated, so `exit` cannot count on `setup` having
  // run.
  exit(shell);
  g_object_unref(app);
  return status;
}

}  // namespace tovu::desktop::shell
