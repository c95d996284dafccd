#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "desktop/worker/app_paths.h"
#include "desktop/worker/model_file.h"
#include "pipeline/pipeline.h"

namespace tovu::desktop::worker {

// What a job for one language needs: the files still to download, or, when
// none are missing, every resource path.
struct ResourceCheck {
  // In the order the resources are examined; empty when all are present.
  std::vector<ModelFile> missing;
  // Present exactly when `missing` is empty.
  std::optional<pipeline::ResourcePaths> paths;
};

inline constexpr std::string_view kSpeechEngineMissing =
    "speech engine files are missing - reinstall the app";
inline constexpr std::string_view kTranslationEngineMissing =
    "translation engine files are missing - reinstall the app";

// Looks every resource up afresh in its candidate places (environment
// override, models folder or packaged resources, a sibling application's
// models, the developer tree), taking the first that exists. Fails when the
// models folder is unknown, when an engine only an installation provides is
// absent, or when no text-to-speech folder can serve `lang`.
Result<ResourceCheck> resolve_resources(const AppPaths& app, std::string_view lang);

}  // namespace tovu::desktop::worker
