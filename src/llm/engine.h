#pragma once

#include <filesystem>
#include <memory>

#include "common/error.h"
#include "llm/llama_abi.h"
#include "platform/dynlib.h"

namespace tovu::llm {

// The bound language-model runtime of one engine folder: its entry points and
// the three libraries they come from. Bound runtimes are kept by a registry for
// the life of the process, so the libraries are never closed.
struct LlmEngineApi {
  LlmEntryPoints fn;
  platform::DynamicLibrary ggml;
  platform::DynamicLibrary ggml_base;
  platform::DynamicLibrary llama;
};

// The runtime bound from `engine_dir`, binding it on the first request for that
// folder in this process. Folders are told apart by their canonical path.
Result<std::shared_ptr<const LlmEngineApi>> acquire_llm_engine(
    const std::filesystem::path& engine_dir);

}  // namespace tovu::llm
