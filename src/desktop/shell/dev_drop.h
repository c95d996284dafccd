#pragma once

#include <string>

#include "common/json_value.h"

namespace tovu::desktop::shell {

// The payload of "dev:drop": {"autoDownload": ..., "paths": [path]}, the path
// as path_to_text() writes it.
JsonValue dev_drop_payload(bool auto_download, const std::string& path);

}  // namespace tovu::desktop::shell
