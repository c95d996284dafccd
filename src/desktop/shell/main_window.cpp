#include <cmath>

#include "desktop/shell/shell.h"

namespace tovu::desktop::shell {

namespace {

// The window icon: the accent-coloured dot of the page's header, drawn once
// into a 32 x 32 RGBA image.
GdkPixbuf* window_icon() {
  constexpr int kSize = 32;
  GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kSize, kSize);
  const int stride = gdk_pixbuf_get_rowstride(icon);
  guchar* pixels = gdk_pixbuf_get_pixels(icon);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const double d = std::hypot(x + 0.5 - kSize / 2.0, y + 0.5 - kSize / 2.0);
      const double cover = std::clamp(kSize / 2.0 - 1 - d, 0.0, 1.0);
      guchar* p = pixels + y * stride + x * 4;
      p[0] = 0xe3;
      p[1] = 0xa9;
      p[2] = 0x4f;
      p[3] = static_cast<guchar>(std::lround(cover * 255));
    }
  }
  return icon;
}

void forget_window(GtkWidget*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  shell.window = nullptr;
  shell.view = nullptr;
}

}  // namespace

void create_main_window(Shell& shell, GtkApplication* app) {
  const WindowConfig& config = shell.config.window;
  WebKitWebContext* context = webkit_web_context_new();
  register_schemes(shell, context);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);

  GtkWidget* window = gtk_application_window_new(app);
  gtk_widget_set_name(window, config.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  GdkGeometry limits{};
  limits.min_width = config.min_width;
  limits.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  GdkPixbuf* icon = window_icon();
  gtk_window_set_icon(GTK_WINDOW(window), icon);
  g_object_unref(icon);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  shell.window = GTK_WINDOW(window);
  shell.view = view;
  g_signal_connect(window, "destroy", G_CALLBACK(forget_window), &shell);
  connect_page_bridge(shell, view);
  webkit_web_view_load_uri(view, (app_origin() + "/" + config.start_page).c_str());
  gtk_widget_show_all(window);
}

}  // namespace tovu::desktop::shell
