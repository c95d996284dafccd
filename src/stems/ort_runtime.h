#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"
#include "stems/ort_api.h"

namespace tovu::stems {

// The inference runtime of the process: its function table and the one
// environment, created on first use and never released.
struct OrtRuntime {
  ort::Api api;
  OrtEnv* env;
};

// Binds the runtime library and creates the environment on the first call;
// later calls return the same runtime. A failure leaves nothing behind, so a
// later call tries again.
Result<const OrtRuntime*> ort_runtime();

// The runtime library: "libonnxruntime.so.1" beside the running program when
// it is there, else the one the build tree holds.
std::filesystem::path ort_library_path();

// "ort: " followed by the runtime's (or our binding's) message.
Error ort_error(std::string_view message);

// Success for a null status; otherwise the status's message as an ort error.
// The status is released either way.
Status<> ort_check(const ort::Api& api, OrtStatus* status);

}  // namespace tovu::stems
