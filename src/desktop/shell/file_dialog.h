#pragma once

#include <string>
#include <string_view>

#include "common/json_value.h"
#include "desktop/shell/shell.h"

namespace tovu::desktop::shell {

// A file-name pattern for `extension` that matches it in any case, as the
// back-end accepts "VACATION.MP4" as well as "clip.mp4": "mp4" gives "*.[mM][pP]4".
std::string any_case_pattern(std::string_view extension);

// The open dialog's filter for one {name, extensions} entry of the page, or
// null when the entry is malformed. Its reference is floating, as GTK's
// filters come.
GtkFileFilter* open_file_filter(const JsonValue& entry);

// Shows the native open (or, with `save`, save) dialog for the page's
// `message`; the chosen path or paths settle `reply` when the user is done,
// and may be played back in the window.
void run_file_dialog(Shell& shell, const JsonValue& message, bool save, InvokeReply reply);

}  // namespace tovu::desktop::shell
