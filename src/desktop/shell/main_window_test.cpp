// The window as its user meets it: what a right-click offers, the reload
// keys, and the page's theme in the real window's pixels.

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>

#include "desktop/shell/test_input.h"
#include "desktop/shell/test_window.h"

namespace tovu::desktop::shell {
namespace {

using namespace std::chrono_literals;
using testing::click;
using testing::press_key;
using testing::spin_until;

// The colour at (x, y) of `view` as 0xRRGGBB, read back from the X server.
unsigned pixel(WebKitWebView* view, int x, int y) {
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  int wx = 0, wy = 0;
  gtk_widget_translate_coordinates(GTK_WIDGET(view), window, x, y, &wx, &wy);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gtk_widget_get_window(window), wx, wy, 1, 1);
  if (!shot) return 0xff000000;
  const guchar* p = gdk_pixbuf_get_pixels(shot);
  const unsigned colour = p[0] << 16 | p[1] << 8 | p[2];
  g_object_unref(shot);
  return colour;
}

class MainWindow : public testing::LiveWindow {
 protected:
  static GdkWindow* view_window() { return gtk_widget_get_window(GTK_WIDGET(shell_->view)); }

  // Waits for `view` (the first window's by default) to show `colour` at
  // (x, y), give or take a little blending; the colour shown at the end.
  static unsigned wait_for_pixel(int x, int y, unsigned colour, WebKitWebView* view = nullptr) {
    auto near = [colour](unsigned c) {
      for (int shift : {0, 8, 16}) {
        if (std::abs(int(c >> shift & 0xff) - int(colour >> shift & 0xff)) > 6) return false;
      }
      return true;
    };
    unsigned seen = 0;
    spin_until([&] { return near(seen = pixel(view ? view : shell_->view, x, y)); }, 5s);
    return near(seen) ? colour : seen;
  }

  // The rectangle of the first element matching `selector`: x, y, width,
  // height in whole pixels.
  static std::array<int, 4> rect_of(const std::string& selector) {
    const std::string text = run("const r = document.querySelector('" + selector +
                                 "').getBoundingClientRect();"
                                 "return [r.x, r.y, r.width, r.height].map(Math.round).join()");
    std::array<int, 4> r{};
    EXPECT_EQ(std::sscanf(text.c_str(), "\"%d,%d,%d,%d\"", &r[0], &r[1], &r[2], &r[3]), 4)
        << selector << ": " << text;
    return r;
  }

  // The colours of the rectangle `r` of the view, as the screen shows them.
  static std::vector<unsigned> colours_in(const std::array<int, 4>& r) {
    std::vector<unsigned> out;
    for (int y = r[1]; y < r[1] + r[3]; ++y)
      for (int x = r[0]; x < r[0] + r[2]; ++x) out.push_back(pixel(shell_->view, x, y));
    return out;
  }
};

bool near_colour(unsigned c, unsigned colour, int tolerance) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(int(c >> shift & 0xff) - int(colour >> shift & 0xff)) > tolerance) return false;
  }
  return true;
}

bool bluish(unsigned c) { return int(c & 0xff) > int(c >> 16 & 0xff) + 60; }

// Every context menu the view would show, by its items' actions; none pops up.
std::vector<std::vector<WebKitContextMenuAction>> menus;

gboolean record_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                     gpointer) {
  auto& items = menus.emplace_back();
  for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next) {
    items.push_back(
        webkit_context_menu_item_get_stock_action(static_cast<WebKitContextMenuItem*>(i->data)));
  }
  return TRUE;
}

TEST_F(MainWindow, ARightClickOffersOnlyWhatATextFieldNeeds) {
  g_signal_connect(shell_->view, "context-menu", G_CALLBACK(record_menu), nullptr);
  run("window.clicks = 0; addEventListener('contextmenu', () => clicks++);"
      "document.body.insertAdjacentHTML('beforeend', '<input id=\"field\" value=\"hello\" "
      "style=\"position:fixed;left:300px;top:300px;width:200px;height:30px;z-index:9\">');"
      "return 0");
  // The page itself: no menu at all, so neither reload nor back.
  click(view_window(), 900, 650, 3);
  ASSERT_TRUE(spin_until([] { return run("return clicks") == "1"; }));
  click(view_window(), 350, 315, 3);
  ASSERT_TRUE(spin_until([] { return !menus.empty(); }));
  spin_until([] { return false; }, 300ms);
  ASSERT_EQ(menus.size(), 1u) << "a menu on the page's background";
  const std::set<WebKitContextMenuAction> editing = {
      WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,  // a separator
      WEBKIT_CONTEXT_MENU_ACTION_CUT,           WEBKIT_CONTEXT_MENU_ACTION_COPY,
      WEBKIT_CONTEXT_MENU_ACTION_PASTE,         WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
      WEBKIT_CONTEXT_MENU_ACTION_DELETE,        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
      WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS, WEBKIT_CONTEXT_MENU_ACTION_UNICODE};
  const auto& field = menus.front();
  for (WebKitContextMenuAction action : field) EXPECT_TRUE(editing.contains(action)) << action;
  for (WebKitContextMenuAction needed :
       {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE}) {
    EXPECT_NE(std::find(field.begin(), field.end(), needed), field.end()) << needed;
  }
  ASSERT_FALSE(field.empty());
  EXPECT_NE(field.front(), WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION);
  EXPECT_NE(field.back(), WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION);
}

TEST_F(MainWindow, ReloadKeysLeaveThePageAsItIs) {
  int loads = 0;
  g_signal_connect(
      shell_->view, "load-changed",
      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gpointer n) { ++*static_cast<int*>(n); }),
      &loads);
  run("window.keys = []; addEventListener('keydown', (e) => keys.push(e.key)); return 0");
  // The keyboard's focus: the pointer over the view, the view focused.
  click(view_window(), 900, 650, 3);
  gtk_widget_grab_focus(GTK_WIDGET(shell_->view));
  const std::pair<guint, std::vector<guint>> keys[] = {
      {GDK_KEY_F5, {}},
      {GDK_KEY_F5, {GDK_KEY_Shift_L}},
      {GDK_KEY_F5, {GDK_KEY_Control_L}},
      {GDK_KEY_r, {GDK_KEY_Control_L}},
      {GDK_KEY_r, {GDK_KEY_Control_L, GDK_KEY_Shift_L}},
      {GDK_KEY_Reload, {}},
  };
  size_t typed = 0;
  for (const auto& [key, modifiers] : keys) {
    press_key(key, modifiers);
    // A plain key after it shows when the page has had its chance.
    press_key(GDK_KEY_a);
    const std::string count = std::to_string(++typed);
    spin_until(
        [&] {
          return loads > 0 || run("return window.keys?.filter((k) => k === 'a').length") == count;
        },
        5s);
    EXPECT_EQ(loads, 0) << gdk_keyval_name(key) << " with " << modifiers.size() << " modifiers";
    ASSERT_EQ(run("return window.keys?.filter((k) => k === 'a').length"), count)
        << gdk_keyval_name(key) << " with " << modifiers.size() << " modifiers";
  }
  // The keys that reload never reach the page.
  EXPECT_EQ(run("return keys.filter((k) => !['a', 'Control', 'Shift'].includes(k))"), "[]");
}

TEST_F(MainWindow, TheWindowWearsThePagesTheme) {
  // GTK's own parts, the context menu among them, in the dark variant.
  GdkRGBA gtk_background{};
  ASSERT_TRUE(gtk_style_context_lookup_color(
      gtk_widget_get_style_context(GTK_WIDGET(shell_->window)), "theme_bg_color", &gtk_background));
  EXPECT_LT(gtk_background.red + gtk_background.green + gtk_background.blue, 1.0);

  // The header's select is the page's, not the web view's grey box.
  const auto select = rect_of(".header select");
  const auto header = rect_of(".header");
  EXPECT_EQ(select[3], 30);
  EXPECT_LE(header[3], 56);
  const int middle = select[1] + select[3] / 2;
  EXPECT_EQ(wait_for_pixel(select[0] + 4, middle, 0x191512), 0x191512u) << "select background";
  EXPECT_EQ(wait_for_pixel(select[0], middle, 0x37302a), 0x37302au) << "select border";
}

// Settings opened with the mouse, then used from the keyboard: Tab goes
// round the panel's own controls, each showing its ring, and never reaches the
// page behind it; Escape closes it and the focus is back on the button that
// opened it. Its check boxes and the rings wear the theme's accent, not the
// web view's blue.
TEST_F(MainWindow, TheKeyboardStaysInSettingsWhichEscapeCloses) {
  run("window.focusLog = [];"
      "addEventListener('focusin', (e) => focusLog.push(e.target.closest('.st-box')"
      "  ? e.target.tagName + ' ' + (e.target.tagName === 'BUTTON' ? e.target.textContent"
      "  : e.target.type) + (e.target.matches(':focus-visible') ? '' : ' (no ring)')"
      "  : 'behind'));"
      "return 0");
  const auto gear = rect_of(".header [title=Settings]");
  click(view_window(), gear[0] + gear[2] / 2, gear[1] + gear[3] / 2, 1);
  gtk_widget_grab_focus(GTK_WIDGET(shell_->view));
  ASSERT_TRUE(
      spin_until([] { return run("return !!document.querySelector('.st-box')") == "true"; }));
  run("focusLog.length = 0; return 0");
  for (int i = 0; i < 7; ++i) press_key(GDK_KEY_Tab);
  spin_until([] { return run("return focusLog.length") == "7"; }, 10s);
  EXPECT_EQ(run("return focusLog"),
            R"(["SELECT select-one","SELECT select-one","BUTTON Replay the setup wizard",)"
            R"("INPUT checkbox","INPUT checkbox","BUTTON Close","SELECT select-one"])");
  press_key(GDK_KEY_Tab, {GDK_KEY_Shift_L});
  spin_until([] { return run("return focusLog.length") == "8"; }, 10s);
  press_key(GDK_KEY_Tab, {GDK_KEY_Shift_L});
  spin_until([] { return run("return focusLog.length") == "9"; }, 10s);
  EXPECT_EQ(run("return focusLog.slice(7)"), R"(["BUTTON Close","INPUT checkbox"])");

  // The second check box has the keyboard: its ring, and the first one's
  // fill, in the theme's colours once drawn.
  const auto first = rect_of(".st-check input");
  const auto second = rect_of(".st-check + .st-check input");
  const std::array<int, 4> ring{second[0] - 4, second[1] - 4, second[2] + 8, second[3] + 8};
  auto count = [](const std::array<int, 4>& r, auto&& is) {
    const std::vector<unsigned> colours = colours_in(r);
    return std::count_if(colours.begin(), colours.end(), is);
  };
  auto accent = [](unsigned c) { return near_colour(c, 0xb07a2e, 24); };
  auto bright = [](unsigned c) { return near_colour(c, 0xe3a94f, 24); };
  spin_until([&] { return count(first, accent) > 0 && count(ring, bright) > 0; }, 5s);
  EXPECT_GT(count(first, accent), first[2] * first[3] / 3) << "the checked box's fill";
  EXPECT_EQ(count(first, bluish), 0) << "blue in the check box";
  EXPECT_GT(count(ring, bright), 2 * second[2]) << "the focus ring";
  EXPECT_EQ(count(ring, bluish), 0) << "blue around the check box";

  press_key(GDK_KEY_Escape);
  ASSERT_TRUE(
      spin_until([] { return run("return !!document.querySelector('.st-box')") == "false"; }));
  EXPECT_EQ(run("return document.activeElement.title"), "\"Settings\"");
}

TEST_F(MainWindow, BeforeThePagePaintsTheWindowShowsItsBackground) {
  // A second window whose page never loads shows what the first frames show.
  Shell second(make_app_config(), nullptr);
  create_main_window(second, app_);
  webkit_web_view_stop_loading(second.view);
  EXPECT_EQ(wait_for_pixel(500, 400, 0x191512, second.view), 0x191512u) << "the view";
  // And before the view has drawn, the window itself: what GTK paints as
  // its background.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
  cairo_t* cr = cairo_create(surface);
  gtk_render_background(gtk_widget_get_style_context(GTK_WIDGET(second.window)), cr, 0, 0, 1, 1);
  cairo_surface_flush(surface);
  const unsigned painted =
      *reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(surface)) & 0xffffff;
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  EXPECT_EQ(painted, 0x191512u) << "the window: " << std::hex << painted;
  gtk_widget_destroy(GTK_WIDGET(second.window));
}

}  // namespace
}  // namespace tovu::desktop::shell
