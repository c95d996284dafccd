#include "llm/engine.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "platform/names.h"

namespace tovu::llm {
namespace {

namespace fs = std::filesystem;
using platform::DynamicLibrary;

// One bound runtime per canonical engine folder. It is never destroyed, so the
// libraries of every bound folder stay loaded until the process ends.
struct LlmEngineRegistry {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<const LlmEngineApi>> engines;
};

LlmEngineRegistry& engine_registry() {
  static auto* registry = new LlmEngineRegistry;
  return *registry;
}

void ignore_log(int32_t, const char*, void*) {}

std::optional<fs::path> find_engine_dll(const fs::path& folder, std::string_view name) {
  fs::path path = folder / platform::library_file_name(name);
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  return path;
}

Result<DynamicLibrary> open_engine_dll(const fs::path& folder, std::string_view name) {
  auto path = find_engine_dll(folder, name);
  if (!path) {
    return error_from_format("{} not found in {}", platform::library_file_name(name),
                             folder.string());
  }
  auto library = DynamicLibrary::open(*path);
  if (!library) return error_from_format("failed to load {}: {}", path->string(), library.error());
  return std::move(library).value();
}

template <typename Fn>
Status<> resolve(const DynamicLibrary& library, const char* name, Fn& out) {
  auto address = library.symbol(name);
  if (!address) return error_from_format("missing symbol {}: {}", name, address.error());
  out = reinterpret_cast<Fn>(*address);
  return {};
}

const DynamicLibrary& library_of(const LlmEngineApi& api, EngineLibrary which) {
  switch (which) {
    case EngineLibrary::kGgml:
      return api.ggml;
    case EngineLibrary::kGgmlBase:
      return api.ggml_base;
    case EngineLibrary::kLlama:
      break;
  }
  return api.llama;
}

// Our record declarations fit one build only; another build must not be called.
Status<> check_runtime_version(const DynamicLibrary& llama) {
  LlamaVersionFn llama_version = nullptr;
  TOVU_TRY(resolve(llama, "llama_version", llama_version));
  std::string_view version = llama_version();
  if (version != kLlamaBuildVersion) {
    return error_from_format("unsupported llama runtime version {} (expected {})", version,
                             kLlamaBuildVersion);
  }
  return {};
}

// Unless LLM_RS_LOG is set (even to nothing), the runtime's log messages are
// dropped. Each library that lacks its log setter is skipped.
void silence_runtime_log(const LlmEngineApi& api, const fs::path& folder) {
  if (std::getenv("LLM_RS_LOG") != nullptr) return;
  auto install = [](const DynamicLibrary& library, const char* name) {
    LogSetFn log_set = nullptr;
    if (resolve(library, name, log_set)) log_set(&ignore_log, nullptr);
  };
  install(api.llama, "llama_log_set");
  if (auto path = find_engine_dll(folder, "ggml-base")) {
    if (auto base = DynamicLibrary::open(*path)) install(*base, "ggml_log_set");
  }
  install(api.ggml, "ggml_log_set");
}

Status<> resolve_entry_points(LlmEngineApi& api) {
#define TOVU_LLM_RESOLVE_ENTRY(name, library, ret, params) \
  TOVU_TRY(resolve(library_of(api, EngineLibrary::library), #name, api.fn.name));
  TOVU_LLM_ENTRY_POINTS(TOVU_LLM_RESOLVE_ENTRY)
#undef TOVU_LLM_RESOLVE_ENTRY
  return {};
}

Result<std::shared_ptr<const LlmEngineApi>> bind_engine(const fs::path& folder) {
  // On failure the libraries close in reverse order of opening, as the members'
  // destructors run.
  auto api = std::make_shared<LlmEngineApi>();
  TOVU_ASSIGN(api->ggml, open_engine_dll(folder, "ggml"));
  TOVU_ASSIGN(api->ggml_base, open_engine_dll(folder, "ggml-base"));
  TOVU_ASSIGN(api->llama, open_engine_dll(folder, "llama"));
  TOVU_TRY(check_runtime_version(api->llama));

  silence_runtime_log(*api, folder);

  GgmlBackendLoadAllFromPathFn load_all_from_path = nullptr;
  TOVU_TRY(resolve(api->ggml, "ggml_backend_load_all_from_path", load_all_from_path));
  load_all_from_path(folder.c_str());

  TOVU_TRY(resolve_entry_points(*api));
  api->fn.llama_backend_init();
  return std::shared_ptr<const LlmEngineApi>(std::move(api));
}

}  // namespace

Result<std::shared_ptr<const LlmEngineApi>> acquire_llm_engine(const fs::path& engine_dir) {
  // The runtime takes the folder as a C string: a NUL would silently cut it.
  if (engine_dir.native().find('\0') != std::string::npos) {
    return error_from_message("dll dir contains NUL");
  }
  std::error_code ec;
  fs::path folder = fs::canonical(engine_dir, ec);
  if (ec) return wrap_io_error(ec.value());

  LlmEngineRegistry& registry = engine_registry();
  std::lock_guard<std::mutex> guard(registry.lock);
  auto found = registry.engines.find(folder.native());
  if (found != registry.engines.end()) return found->second;

  TOVU_ASSIGN(auto api, bind_engine(folder));
  registry.engines.emplace(folder.native(), api);
  return api;
}

}  // namespace tovu::llm
