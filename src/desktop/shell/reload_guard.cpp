#include <gdk/gdkkeysyms.h>

#include <vector>

#include "desktop/shell/shell.h"

namespace tovu::desktop::shell {

namespace {

// All the page's state lives in the page: a reload or a step through the
// history would drop every job card and leave the results out of reach.
// What a text field needs stays.
bool editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
      return true;
    default:
      return false;
  }
}

// Keeps the editing items, with a separator only between two of them.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  std::vector<WebKitContextMenuItem*> drop;
  bool after_item = false;
  WebKitContextMenuItem* pending_separator = nullptr;
  for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(i->data);
    if (webkit_context_menu_item_is_separator(item)) {
      if (!after_item || pending_separator)
        drop.push_back(item);
      else
        pending_separator = item;
    } else if (editing_action(webkit_context_menu_item_get_stock_action(item))) {
      after_item = true;
      pending_separator = nullptr;
    } else {
      drop.push_back(item);
    }
  }
  if (pending_separator) drop.push_back(pending_separator);
  for (WebKitContextMenuItem* item : drop) webkit_context_menu_remove(menu, item);
  // Nothing left: no menu at all.
  return webkit_context_menu_get_n_items(menu) == 0;
}

bool reload_key(const GdkEventKey& key) {
  const guint value = gdk_keyval_to_lower(key.keyval);
  const bool control = (key.state & GDK_CONTROL_MASK) != 0;
  return value == GDK_KEY_F5 || value == GDK_KEY_Reload || (control && value == GDK_KEY_r);
}

gboolean on_key_press(GtkWidget*, GdkEventKey* key, gpointer) { return reload_key(*key); }

}  // namespace

void guard_page_from_reload(WebKitWebView* view) {
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_key_press), nullptr);
}

}  // namespace tovu::desktop::shell
