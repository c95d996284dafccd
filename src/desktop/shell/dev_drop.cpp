#include "desktop/shell/dev_drop.h"

namespace tovu::desktop::shell {

JsonValue dev_drop_payload(bool auto_download, std::string path) {
  return JsonValue::Object{{"autoDownload", auto_download},
                           {"paths", JsonValue::Array{JsonValue(std::move(path))}}};
}

}  // namespace tovu::desktop::shell
