/*
 * Turns the page's dialog messages into native GTK file choosers. run_file_dialog() builds the
 * chooser and returns at once; the pending reply travels in a heap-allocated DialogCall until the
 * response handler takes it over, admits the chosen files for playback and settles the reply.
 * Filters match in two ways, by patterns on the display name and by a custom check on the real
 * file name.
 */
#include "desktop/shell/file_dialog.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include "common/path_text.h"

namespace tovu::desktop::shell {

std::string any_case_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (const char c : extension) {
    // The character functions are undefined for negative values, which a plain char can hold.
    // Characters other than letters are copied as they are, so "7z" gives "*.7[zZ]".
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(u));
      pattern += static_cast<char>(std::toupper(u));
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Patterns see a file's display name, which for a name that is not UTF-8 ends
// in " (invalid encoding)": such files are matched by the extension of their
// own name.
gboolean extension_matches(const GtkFileFilterInfo* info, gpointer data) {
  if (!info->filename) return FALSE;
  // Without a slash rfind() gives npos, and npos + 1 wraps to 0, which keeps the whole name.
  // Cutting at the last slash keeps a dot in a folder's name from counting as the file's
  // extension.
  const std::string_view name =
      std::string_view(info->filename).substr(std::string_view(info->filename).rfind('/') + 1);
  const size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, so ".mp4" has no extension here.
  if (dot == std::string_view::npos || dot == 0) return FALSE;
  const auto& wanted = *static_cast<const std::vector<std::string>*>(data);
  return std::find(wanted.begin(), wanted.end(), ascii_lower(name.substr(dot + 1))) != wanted.end();
}

}  // namespace

GtkFileFilter* open_file_filter(const JsonValue& entry) {
  const JsonValue* name = entry.find("name");
  const JsonValue* extensions = entry.find("extensions");
  if (!name || !name->as_string() || !extensions || !extensions->as_array()) return nullptr;
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, name->as_string()->c_str());
  // The filter owns this list and frees it through the destroy callback below. It holds the
  // extensions in lower case because extension_matches() lowers the file's extension before
  // comparing.
  auto* wanted = new std::vector<std::string>;
  for (const JsonValue& ext : *extensions->as_array()) {
    if (!ext.as_string()) continue;
    gtk_file_filter_add_pattern(filter, any_case_pattern(*ext.as_string()).c_str());
    wanted->push_back(ascii_lower(*ext.as_string()));
  }
  // GTK shows a file when one of the filter's rules matches, so this check adds to the patterns
  // and does not narrow them.
  gtk_file_filter_add_custom(
      filter, GTK_FILE_FILTER_FILENAME, extension_matches, wanted,
      [](gpointer data) { delete static_cast<std::vector<std::string>*>(data); });
  return filter;
}

namespace {

JsonValue path_list(GSList* files) {
  JsonValue::Array paths;
  for (GSList* f = files; f; f = f->next) {
    paths.emplace_back(path_to_text(static_cast<const char*>(f->data)));
  }
  return paths;
}

// One native file dialog; its answer settles `reply` when the user is done.
struct DialogCall {
  Shell* shell;
  GtkFileChooserNative* chooser;
  bool multiple;
  InvokeReply reply;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes ownership of the call, which is freed on return whatever the response was.
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
  // Stays null when the user cancels.
  JsonValue answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    JsonValue chosen = path_list(files);
    g_slist_free_full(files, g_free);
    const auto& list = *chosen.as_array();
    // Whatever the user picked may be played back in the window.
    for (const auto& path : list) call->shell->media.allow_file(path_from_text(*path.as_string()));
    // With `multiple` the answer is an array even for one file; otherwise it is the bare path.
    if (call->multiple) {
      answer = chosen;
    } else if (!list.empty()) {
      answer = list.front();
    }
  }
  call->reply.resolve(answer);
  g_object_unref(call->chooser);
}

}  // namespace

void run_file_dialog(Shell& shell, const JsonValue& message, bool save, InvokeReply reply) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      save ? "Save" : "Open", shell.window,
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  bool multiple = false;
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (const JsonValue* name = message.find("defaultPath"); name && name->as_string())
      gtk_file_chooser_set_current_name(fc, name->as_string()->c_str());
  } else {
    const JsonValue* m = message.find("multiple");
    // Only a JSON true counts; a missing or other value means a single choice.
    multiple = m && *m == JsonValue(true);
    gtk_file_chooser_set_select_multiple(fc, multiple);
    const JsonValue* filters = message.find("filters");
    for (const JsonValue& f :
         filters && filters->as_array() ? *filters->as_array() : JsonValue::Array{}) {
      // The chooser takes over the filter's floating reference; malformed entries are skipped.
      if (GtkFileFilter* filter = open_file_filter(f)) gtk_file_chooser_add_filter(fc, filter);
    }
  }
  // From here the response handler owns both the call and the chooser's reference.
  auto* call = new DialogCall{&shell, chooser, multiple, std::move(reply)};
  g_signal_connect(chooser, "response", G_CALLBACK(on_dialog_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace tovu::desktop::shell
