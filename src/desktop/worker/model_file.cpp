/*
 * Turns file records into JSON, one object per file in the order given; an empty list gives an
 * empty array.
 */
#include "desktop/worker/model_file.h"

namespace tovu::desktop::worker {

JsonValue serialize_model_file(const ModelFile& file) {
  return JsonValue::Object{{"key", file.key}, {"dest", file.dest}, {"mb", file.mb}};
}

JsonValue serialize_model_files(const std::vector<ModelFile>& files) {
  JsonValue::Array out;
  out.reserve(files.size());
  for (const ModelFile& f : files) out.push_back(serialize_model_file(f));
  return out;
}

}  // namespace tovu::desktop::worker
