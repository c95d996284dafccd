#pragma once

#include <string>

#include "common/json_value.h"

namespace tovu::desktop::shell {

// The payload of "dev:drop": {"autoDownload": ..., "paths": [path]}.
JsonValue dev_drop_payload(bool auto_download, std::string path);

}  // namespace tovu::desktop::shell
