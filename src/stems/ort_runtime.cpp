/*
 * Brings up ONNX Runtime once per process: it finds the library, resolves its single entry, asks
 * for the function table of the wanted version and creates the environment from it. The result is
 * kept in a static slot under a mutex and shared by later callers. Statuses from the table turn
 * into errors through ort_check.
 */
#include "stems/ort_runtime.h"

#include <cstdio>
#include <mutex>

#include "platform/dynlib.h"

namespace tovu::stems {
namespace {

constexpr const char* kLibraryName = "libonnxruntime.so.1";

// The runtime's own log is not wanted anywhere.
void discard_log(void*, int, const char*, const char*, const char*, const char*) {}

// Only warns; loading goes on regardless. It runs before the first call into the function table.
void warn_without_avx2() {
#if defined(__x86_64__)
  if (!__builtin_cpu_supports("avx2")) {
    std::fputs(
        "WARNING: This CPU does not support AVX2, which the prebuilt ONNX Runtime libraries "
        "require. The app will likely crash with an illegal instruction error; use a custom "
        "build of ONNX Runtime to fix.\n",
        stderr);
  }
#endif
}

Result<const OrtRuntime*> create_runtime() {
  std::filesystem::path path = ort_library_path();
  auto library = platform::DynamicLibrary::open(path);
  if (!library)
    return ort_error(fmt::format("failed to load {}: {}", path.string(), library.error()));
  auto entry = library->symbol("OrtGetApiBase");
  if (!entry) return ort_error(fmt::format("missing symbol OrtGetApiBase: {}", entry.error()));
  auto* base = reinterpret_cast<const ort::ApiBase* (*)()>(*entry)();
  const void* table = base->get_api(ort::kApiVersion);
  if (table == nullptr) {
    return ort_error(fmt::format("ONNX Runtime {} does not offer API version {}",
                                 base->get_version_string(), ort::kApiVersion));
  }
  warn_without_avx2();
  ort::Api api(table);
  OrtEnv* env = nullptr;
  TOVU_TRY(ort_check(api, api.CreateEnvWithCustomLogger(discard_log, nullptr, ort::kLoggingVerbose,
                                                        "default", &env)));
  // The runtime's telemetry stays off: nothing leaves the machine.
  library->leak();
  // The table points into the library, so this object relies on the library staying loaded.
  return new OrtRuntime{api, env};
}

}  // namespace

std::filesystem::path ort_library_path() {
  std::error_code ec;
  // The link names the running binary itself, so the search does not depend on the working
  // directory.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    std::filesystem::path beside = exe.parent_path() / kLibraryName;
    if (std::filesystem::exists(beside, ec)) return beside;
  }
  return TOVU_ORT_LIB;
}

Result<const OrtRuntime*> ort_runtime() {
  static std::mutex lock;
  static const OrtRuntime* slot = nullptr;
  // Held through creation, so that threads arriving together cannot create two environments.
  std::lock_guard guard(lock);
  if (slot == nullptr) {
    TOVU_ASSIGN(slot, create_runtime());
  }
  return slot;
}

Error ort_error(std::string_view message) { return error_from_format("ort: {}", message); }

Status<> ort_check(const ort::Api& api, OrtStatus* status) {
  if (status == nullptr) return {};
  // The message lives inside the status, so the error is built before the release.
  Error e = ort_error(api.GetErrorMessage(status));
  api.ReleaseStatus(status);
  return e;
}

}  // namespace tovu::stems
