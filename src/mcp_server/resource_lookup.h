#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "pipeline/pipeline.h"

namespace tovu::mcp_server {

// The folders the lookup searches besides the environment variables; an absent
// one has its candidates skipped.
struct LookupPlaces {
  std::optional<std::filesystem::path> models;    // the tool's own models folder
  std::optional<std::filesystem::path> packaged;  // the folder of the running program
  std::optional<std::filesystem::path> checkout;  // a developer checkout's root
};

// The places of this process. A checkout is only looked for in builds with the
// developer tree; released builds never take files from one.
LookupPlaces lookup_places();

// Finds the seven resources one after another; the first that cannot be found
// gives the message the user sees. `tag` is the target language, whose
// text-to-speech folder the root must hold.
Result<pipeline::ResourcePaths, std::string> find_resources(const LookupPlaces& places,
                                                            std::string_view tag);

}  // namespace tovu::mcp_server
