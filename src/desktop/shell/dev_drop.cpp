/*
 * Wraps the path in a one-element array beside the flag, the path first turned into text.
 */
#include "desktop/shell/dev_drop.h"

#include "common/path_text.h"

namespace tovu::desktop::shell {

JsonValue dev_drop_payload(bool auto_download, const std::string& path) {
  return JsonValue::Object{{"autoDownload", auto_download},
                           {"paths", JsonValue::Array{JsonValue(path_to_text(path))}}};
}

}  // namespace tovu::desktop::shell
