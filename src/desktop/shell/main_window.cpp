/*
 * Builds the program's one-page window and starts the page loading. The web view is created over a
 * context that already knows the custom schemes, placed in a GTK window sized and coloured from
 * the configuration, and published in the Shell before the bridge is connected and the page loads.
 * When the window is destroyed, those shared pointers are cleared.
 */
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
      // Distance from the pixel's centre to the image's centre; the dot's edge fades over one
      // pixel. At x 1, y 15 the distance is about 14.51, so cover is 0.49 and alpha 125; at x 0 it
      // is beyond 15 and alpha is 0.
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

// The page's background from the first frame on: the window's before the
// view draws, then the view's until the page paints.
void paint_background(GtkWidget* window, WebKitWebView* view, const std::string& colour) {
  GdkRGBA background;
  // A colour that does not parse leaves both backgrounds at their defaults.
  if (!gdk_rgba_parse(&background, colour.c_str())) return;
  webkit_web_view_set_background_color(view, &background);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: " + colour + "; }";
  if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(css);
}

// Runs on the window's "destroy" signal, so that the Shell keeps no pointers to dead widgets.
void forget_window(GtkWidget*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  shell.window = nullptr;
  shell.view = nullptr;
}

}  // namespace

void create_main_window(Shell& shell, GtkApplication* app) {
  const WindowConfig& config = shell.config.window;
  // Native menus and scrollbars as dark as the page.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  WebKitWebContext* context = webkit_web_context_new();
  // The start page itself has an address in the app scheme, so the schemes are registered before
  // anything loads.
  register_schemes(shell, context);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  // The view holds its own references to both objects, so the local ones are dropped.
  g_object_unref(content);
  g_object_unref(context);
  guard_page_from_reload(view);

  GtkWidget* window = gtk_application_window_new(app);
  gtk_widget_set_name(window, config.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  GdkGeometry limits{};
  limits.min_width = config.min_width;
  limits.min_height = config.min_height;
  // The mask tells GTK to read only the minimum size from `limits`.
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  GdkPixbuf* icon = window_icon();
  gtk_window_set_icon(GTK_WINDOW(window), icon);
  g_object_unref(icon);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  paint_background(window, view, config.background);

  // Set before the page can make calls: run_file_dialog() uses the window as the dialog's parent.
  shell.window = GTK_WINDOW(window);
  shell.view = view;
  g_signal_connect(window, "destroy", G_CALLBACK(forget_window), &shell);
  connect_page_bridge(shell, view);
  webkit_web_view_load_uri(view, (app_origin() + "/" + config.start_page).c_str());
  gtk_widget_show_all(window);
}

}  // namespace tovu::desktop::shell
