#pragma once

#include <gdk/gdk.h>

#include <vector>

namespace tovu::desktop::shell::testing {

// Real input through the X server's test extension, as a user's mouse and
// keyboard give it. Keys are GDK key values.

// Moves the pointer to (x, y) of `window` and clicks `button` there (1 the
// left, 3 the right).
void click(GdkWindow* window, int x, int y, unsigned button);

// Presses and releases `key` while `modifiers` are held down.
void press_key(guint key, const std::vector<guint>& modifiers = {});

}  // namespace tovu::desktop::shell::testing
