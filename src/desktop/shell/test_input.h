#pragma once

#include <gdk/gdk.h>

#include <vector>

namespace tovu::desktop::shell::testing {

// Real input through the X server's test extension, as a user's mouse and
// keyboard give it. Keys are GDK key values.

// Moves the pointer to (x, y) of `window` and clicks the right button there.
void right_click(GdkWindow* window, int x, int y);

// Presses and releases `key` while `modifiers` are held down.
void press_key(guint key, const std::vector<guint>& modifiers = {});

}  // namespace tovu::desktop::shell::testing
