#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json_value.h"

namespace tovu::desktop::worker {

// One file still to download.
struct ModelFile {
  // The file's name on the download server, under the download base.
  std::string key;
  // Where it goes, relative to the models folder, "/" separated.
  std::string dest;
  // Its size in whole MiB; the expected length when the server states none.
  uint64_t mb = 0;

  bool operator==(const ModelFile&) const = default;
};

// {"key": ..., "dest": ..., "mb": ...} in that order.
JsonValue serialize_model_file(const ModelFile& file);

JsonValue serialize_model_files(const std::vector<ModelFile>& files);

}  // namespace tovu::desktop::worker
