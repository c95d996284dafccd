/*
 * Turns a model file into a ready inference session plus a description of its inputs and outputs.
 * `load_separator` fetches the runtime, fills the session options, creates the session and hands
 * it to a `SessionHandle`; `describe_all` then walks the inputs and outputs through `describe`.
 * Sessions are released through the runtime's function table, so the runtime has to outlive them.
 */
#include "stems/separation_session.h"

#include <sys/stat.h>

#include <thread>

#include "platform/cpus.h"

#include "stems/ort_runtime.h"

namespace tovu::stems {
namespace {

// Holds the function table because the release function is an entry in it, not a free function.
struct OptionsDeleter {
  const ort::Api* api;
  void operator()(OrtSessionOptions* o) const { api->ReleaseSessionOptions(o); }
};

using NameFn = OrtStatus* (ort::Api::*)(const OrtSession*, size_t, OrtAllocator*, char**) const;
using TypeFn = OrtStatus* (ort::Api::*)(const OrtSession*, size_t, OrtTypeInfo**) const;

// Inputs and outputs differ only in the two member pointers passed in, which pick the name and
// type getters from the function table.
Result<ValueDescription> describe(const ort::Api& api, const OrtSession* session, size_t index,
                                  NameFn name_of, TypeFn type_of) {
  ValueDescription d;
  OrtAllocator* allocator = nullptr;
  TOVU_TRY(ort_check(api, api.GetAllocatorWithDefaultOptions(&allocator)));
  char* name = nullptr;
  TOVU_TRY(ort_check(api, (api.*name_of)(session, index, allocator, &name)));
  // Copied before the next call frees the runtime's string, which must go back to the allocator
  // that made it.
  d.name = name;
  TOVU_TRY(ort_check(api, api.AllocatorFree(allocator, name)));

  OrtTypeInfo* info = nullptr;
  TOVU_TRY(ort_check(api, (api.*type_of)(session, index, &info)));
  // Frees the type info on every return below; `tensor` is a view into it and is not released
  // separately.
  struct ReleaseInfo {
    const ort::Api& api;
    OrtTypeInfo* info;
    ~ReleaseInfo() { api.ReleaseTypeInfo(info); }
  } release{api, info};
  int kind = 0;
  TOVU_TRY(ort_check(api, api.GetOnnxTypeFromTypeInfo(info, &kind)));
  d.kind = static_cast<ort::OnnxType>(kind);
  if (d.is_tensor()) {
    const OrtTensorTypeAndShapeInfo* tensor = nullptr;
    TOVU_TRY(ort_check(api, api.CastTypeInfoToTensorInfo(info, &tensor)));
    TOVU_TRY(ort_check(api, api.GetTensorElementType(tensor, &d.element_type)));
    size_t rank = 0;
    TOVU_TRY(ort_check(api, api.GetDimensionsCount(tensor, &rank)));
    // The runtime writes `rank` sizes into this storage, so it is sized first.
    d.dimensions.resize(rank);
    TOVU_TRY(ort_check(api, api.GetDimensions(tensor, d.dimensions.data(), rank)));
  }
  return d;
}

Result<std::vector<ValueDescription>> describe_all(const ort::Api& api, const OrtSession* session,
                                                   bool outputs) {
  size_t count = 0;
  TOVU_TRY(ort_check(api, outputs ? api.SessionGetOutputCount(session, &count)
                                  : api.SessionGetInputCount(session, &count)));
  std::vector<ValueDescription> all;
  for (size_t i = 0; i < count; ++i) {
    TOVU_ASSIGN(ValueDescription d, outputs
                                        ? describe(api, session, i, &ort::Api::SessionGetOutputName,
                                                   &ort::Api::SessionGetOutputTypeInfo)
                                        : describe(api, session, i, &ort::Api::SessionGetInputName,
                                                   &ort::Api::SessionGetInputTypeInfo));
    all.push_back(std::move(d));
  }
  return all;
}

}  // namespace

SessionHandle::~SessionHandle() { runtime_->api.ReleaseSession(session_); }

std::optional<int> separation_thread_count() {
  const unsigned cpus = platform::available_cpus();
  // With 4 of 16 CPUs allowed this gives 4, with 16 of 16 nothing. A machine count of 0, which the
  // library returns when it cannot tell, also gives nothing.
  if (cpus >= std::thread::hardware_concurrency()) return std::nullopt;
  return static_cast<int>(cpus);
}

Result<SeparationSession> load_separator(const std::filesystem::path& path, bool webgpu) {
  TOVU_ASSIGN(const OrtRuntime* runtime, ort_runtime());
  const ort::Api& api = runtime->api;

  OrtSessionOptions* raw_options = nullptr;
  TOVU_TRY(ort_check(api, api.CreateSessionOptions(&raw_options)));
  std::unique_ptr<OrtSessionOptions, OptionsDeleter> options(raw_options, OptionsDeleter{&api});
  // Without the policy the runtime still runs on the CPU.
  (void)ort_check(
      api, api.SessionOptionsSetEpSelectionPolicy(options.get(), ort::kEpPolicyMaxEfficiency));
  TOVU_TRY(ort_check(
      api, api.SetSessionGraphOptimizationLevel(options.get(), ort::kGraphOptimizationLayout)));
  if (std::optional<int> threads = separation_thread_count()) {
    TOVU_TRY(ort_check(api, api.SetIntraOpNumThreads(options.get(), *threads)));
  }
  // Refused before the path is looked at, so a missing file goes unnoticed here.
  if (webgpu) return error_from_message("tovu_stems built without the `webgpu` feature");

  // The runtime's own message for a missing file is less clear than this one.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return ort_error(fmt::format("File at `{}` does not exist", path.string()));
  }

  OrtSession* raw_session = nullptr;
  TOVU_TRY(
      ort_check(api, api.CreateSession(runtime->env, path.c_str(), options.get(), &raw_session)));
  SeparationSession loaded;
  // Owns the session before the descriptions are read, so a failure in either frees it.
  loaded.session = std::make_shared<SessionHandle>(runtime, raw_session);
  TOVU_ASSIGN(loaded.inputs, describe_all(api, raw_session, false));
  TOVU_ASSIGN(loaded.outputs, describe_all(api, raw_session, true));
  return loaded;
}

}  // namespace tovu::stems
