#pragma once

// The resources of a benchmark's dubbing job into Spanish: the tiny separation
// model (fixed shares of the mix), the recogniser over pocketsphinx's US
// English model, a tiny translation model answering every line with the same
// words, and a generated speech model folder.

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"
#include "pipeline/pipeline.h"
#include "tts/model/testing/test_model.h"

namespace tovu::bench {

struct JobResources {
  pipeline::ResourcePaths paths;
  pipeline::PipelineOptions options;
};

// Writes the generated models into `dir`.
Result<JobResources> make_job_resources(const std::filesystem::path& dir,
                                        const std::vector<std::string>& answer,
                                        const tts::model::testing::TestModelOptions& speech_model);

}  // namespace tovu::bench
