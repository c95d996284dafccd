// A stand-in for one of the runtime's libraries, for the binding's failure and
// bookkeeping tests. Built once per library (TOVU_STUB_GGML, TOVU_STUB_GGML_BASE
// or TOVU_STUB_LLAMA), it exports that library's entry points; each one only
// counts its calls, which tests read through stub_call_count.

#include <cstring>
#include <string>

#include "llm/llama_abi.h"

#define TOVU_STUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Calls {
  const char* name;
  int count;
};
Calls calls[64];
std::string backend_dir;

void record(const char* name) {
  for (Calls& c : calls) {
    if (c.name == nullptr) c.name = name;
    if (std::strcmp(c.name, name) == 0) {
      ++c.count;
      return;
    }
  }
}

}  // namespace

TOVU_STUB_EXPORT int stub_call_count(const char* name) {
  for (const Calls& c : calls) {
    if (c.name != nullptr && std::strcmp(c.name, name) == 0) return c.count;
  }
  return 0;
}

TOVU_STUB_EXPORT const char* stub_backend_dir() { return backend_dir.c_str(); }

#if defined(TOVU_STUB_GGML)
#define TOVU_STUB_IN_kGgml(name) \
  TOVU_STUB_EXPORT void name() { record(#name); }
TOVU_STUB_EXPORT void ggml_backend_load_all_from_path(const char* dir) {
  record("ggml_backend_load_all_from_path");
  backend_dir = dir;
}
#else
#define TOVU_STUB_IN_kGgml(name)
#endif

#if defined(TOVU_STUB_GGML_BASE)
#define TOVU_STUB_IN_kGgmlBase(name) \
  TOVU_STUB_EXPORT void name() { record(#name); }
#else
#define TOVU_STUB_IN_kGgmlBase(name)
#endif

#if defined(TOVU_STUB_LLAMA)
#define TOVU_STUB_IN_kLlama(name) \
  TOVU_STUB_EXPORT void name() { record(#name); }
TOVU_STUB_EXPORT const char* llama_version() { return TOVU_STUB_VERSION; }
TOVU_STUB_EXPORT void llama_log_set(tovu::llm::GgmlLogCallback, void*) { record("llama_log_set"); }
#else
#define TOVU_STUB_IN_kLlama(name)
#endif

#if defined(TOVU_STUB_GGML) || defined(TOVU_STUB_GGML_BASE)
TOVU_STUB_EXPORT void ggml_log_set(tovu::llm::GgmlLogCallback, void*) { record("ggml_log_set"); }
#endif

#define TOVU_STUB_ENTRY(name, library, ret, params) TOVU_STUB_IN_##library(name)
TOVU_LLM_ENTRY_POINTS(TOVU_STUB_ENTRY)
