/*
 * Sends fake pointer and key events to the X server of GDK's default display. Xlib buffers
 * requests, so click and press_key each end with a flush.
 */
#include "desktop/shell/test_input.h"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace tovu::desktop::shell::testing {

namespace {

Display* x_display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

// The extension takes key codes, so the key value is first looked up in the server's current
// keyboard mapping.
void send_key(guint key, bool down) {
  XTestFakeKeyEvent(x_display(), XKeysymToKeycode(x_display(), key), down, CurrentTime);
}

}  // namespace

void click(GdkWindow* window, int x, int y, unsigned button) {
  int left = 0, top = 0;
  // The fake motion is in root window coordinates, hence the window's origin is added to x and y.
  gdk_window_get_origin(window, &left, &top);
  XTestFakeMotionEvent(x_display(), -1, left + x, top + y, CurrentTime);
  XTestFakeButtonEvent(x_display(), button, True, CurrentTime);
  XTestFakeButtonEvent(x_display(), button, False, CurrentTime);
  XFlush(x_display());
}

void press_key(guint key, const std::vector<guint>& modifiers) {
  for (guint m : modifiers) send_key(m, true);
  send_key(key, true);
  send_key(key, false);
  for (guint m : modifiers) send_key(m, false);
  XFlush(x_display());
}

}  // namespace tovu::desktop::shell::testing
