#pragma once

#include <string_view>

#include "pipeline/engines.h"

namespace tovu::pipeline {

// The stage's name as progress texts show it: "Demux", "Separate", ...
std::string_view stage_name(Stage stage);

}  // namespace tovu::pipeline
