/*
 * Checks that an engine folder is bound once whatever path names it, that the log setting is
 * honoured and that a failed binding leaves nothing behind. The first test binds the real runtime;
 * the others use temporary folders, mostly filled with stub libraries that count the calls to
 * their entry points. Bound engines stay registered for the whole process, so a test that counts
 * calls needs a folder of its own.
 */
#include "llm/engine.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tovu::llm {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tovu::testing::ScopedEnv;

// A fresh engine folder of stand-in libraries (so each test binds anew):
// libggml.so, libggml-base.so and, unless `llama_stub` is empty, the named
// stub as libllama.so.
fs::path make_stub_engine(const fs::path& dir, std::string_view llama_stub) {
  fs::path stubs = TOVU_STUB_ENGINE_DIR;
  fs::copy_file(stubs / "libggml.so", dir / "libggml.so");
  fs::copy_file(stubs / "libggml-base.so", dir / "libggml-base.so");
  // Whichever stub is chosen takes the name libllama.so, which binding looks for; without one,
  // binding fails with both ggml libraries already open.
  if (!llama_stub.empty()) fs::copy_file(stubs / llama_stub, dir / "libllama.so");
  // Binding uses the canonical path in its messages and calls, so tests can compare with this one
  // even when the temporary directory lies behind a symlink.
  return fs::canonical(dir);
}

// RTLD_NOLOAD yields a handle only for a library already in the process and does not load it. That
// handle still counts as a reference: without dlclose the probe itself would keep the library
// loaded.
bool is_loaded(const fs::path& library) {
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// How often a stub library's entry point was called.
int stub_calls(const fs::path& library, const char* name) {
  // While something else holds the library, opening the same file again yields the copy already
  // loaded, so the count includes calls made during binding.
  auto lib = platform::DynamicLibrary::open(library);
  EXPECT_TRUE(lib) << lib.error();
  auto count = lib->symbol("stub_call_count");
  EXPECT_TRUE(count) << count.error();
  return reinterpret_cast<int (*)(const char*)>(*count)(name);
}

TEST(AcquireLlmEngine, BindsTheRealRuntimeOnceForEveryFormOfItsPath) {
  auto engine = acquire_llm_engine(TOVU_LLAMA_DIR);
  ASSERT_TRUE(engine) << engine.error().chain_text();
  EXPECT_NE((*engine)->fn.llama_sampler_free, nullptr);
  EXPECT_TRUE((*engine)->llama.is_open());

  testing::TempDir dir;
  fs::create_directory_symlink(TOVU_LLAMA_DIR, dir.path() / "engine");
  // The trailing dot and the symlink both resolve to the same canonical folder, which is the
  // registry key, so the same object must come back.
  for (fs::path form : {fs::path(TOVU_LLAMA_DIR) / ".", dir.path() / "engine"}) {
    auto again = acquire_llm_engine(form);
    ASSERT_TRUE(again) << again.error().chain_text();
    EXPECT_EQ(again->get(), engine->get()) << form;
  }
}

TEST(AcquireLlmEngine, SecondAcquireOpensAndCallsNothing) {
  // The log setters are called only while this variable is unset, so a value inherited from the
  // environment would break the counts below.
  ScopedEnv log("LLM_RS_LOG", nullptr);
  testing::TempDir dir;
  fs::path folder = make_stub_engine(dir.path(), "libllama.so");
  auto first = acquire_llm_engine(folder);
  ASSERT_TRUE(first) << first.error().chain_text();
  auto second = acquire_llm_engine(dir.path());
  ASSERT_TRUE(second) << second.error().chain_text();
  EXPECT_EQ(first->get(), second->get());

  fs::path ggml = folder / "libggml.so";
  fs::path base = folder / "libggml-base.so";
  fs::path llama = folder / "libllama.so";
  EXPECT_EQ(stub_calls(ggml, "ggml_backend_load_all_from_path"), 1);
  // The temporary library object is gone after this statement, yet the address stays valid because
  // the registered engine keeps the library loaded.
  auto backend_dir = platform::DynamicLibrary::open(ggml)->symbol("stub_backend_dir");
  EXPECT_EQ(reinterpret_cast<const char* (*)()>(*backend_dir)(), folder.string());
  EXPECT_EQ(stub_calls(llama, "llama_backend_init"), 1);
  // The log goes quiet in all three libraries.
  EXPECT_EQ(stub_calls(llama, "llama_log_set"), 1);
  EXPECT_EQ(stub_calls(base, "ggml_log_set"), 1);
  EXPECT_EQ(stub_calls(ggml, "ggml_log_set"), 1);
  // Nothing that is only looked up gets called.
  EXPECT_EQ(stub_calls(llama, "llama_supports_gpu_offload"), 0);
  EXPECT_EQ(stub_calls(ggml, "ggml_backend_dev_count"), 0);
}

TEST(AcquireLlmEngine, LeavesTheRuntimeLogAloneWhenLlmRsLogIsSetEvenEmpty) {
  ScopedEnv log("LLM_RS_LOG", "");
  testing::TempDir dir;
  fs::path folder = make_stub_engine(dir.path(), "libllama.so");
  auto engine = acquire_llm_engine(folder);
  ASSERT_TRUE(engine) << engine.error().chain_text();
  EXPECT_EQ(stub_calls(folder / "libllama.so", "llama_log_set"), 0);
  EXPECT_EQ(stub_calls(folder / "libggml-base.so", "ggml_log_set"), 0);
  EXPECT_EQ(stub_calls(folder / "libggml.so", "ggml_log_set"), 0);
  EXPECT_EQ(stub_calls(folder / "libllama.so", "llama_backend_init"), 1);
}

// A failed binding closes what it opened and registers nothing, so the next
// attempt starts over and fails the same way.
TEST(AcquireLlmEngine, FailuresCloseTheOpenedLibrariesAndRegisterNothing) {
  struct Case {
    std::string_view llama_stub;
    std::string expected_start;
    std::string expected_part;
  };
  // The cases stop binding at three stages: opening the third library, resolving the entry points,
  // and the version check that comes between those two.
  const Case cases[] = {
      {"", "libllama.so not found in ", ""},
      {"libllama-no-ctx-seq.so",
       "missing symbol llama_n_ctx_seq: ", "undefined symbol: llama_n_ctx_seq"},
      {"libllama-other-version.so", "unsupported llama runtime version 0.3.9 (expected 0.4.0-dev)",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.llama_stub);
    testing::TempDir dir;
    fs::path folder = make_stub_engine(dir.path(), c.llama_stub);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto engine = acquire_llm_engine(folder);
      ASSERT_FALSE(engine);
      std::string text = engine.error().chain_text();
      EXPECT_THAT(text, StartsWith(c.expected_start));
      EXPECT_THAT(text, HasSubstr(c.expected_part));
      if (c.llama_stub.empty()) {
        EXPECT_EQ(text, c.expected_start + folder.string());
      }
      for (const char* name : {"libggml.so", "libggml-base.so", "libllama.so"}) {
        EXPECT_FALSE(is_loaded(folder / name)) << name;
      }
    }
  }
}

TEST(AcquireLlmEngine, AMissingEntryPointStopsBeforeTheRuntimeIsInitialised) {
  testing::TempDir dir;
  fs::path folder = make_stub_engine(dir.path(), "libllama-no-ctx-seq.so");
  // Held open here so that its call counts outlive the failed binding.
  auto llama = platform::DynamicLibrary::open(folder / "libllama.so");
  ASSERT_TRUE(llama);
  auto engine = acquire_llm_engine(folder);
  ASSERT_FALSE(engine);
  // All entry points are resolved before llama_backend_init is called, so a missing one must leave
  // this count at zero.
  EXPECT_EQ(stub_calls(folder / "libllama.so", "llama_backend_init"), 0);
}

TEST(AcquireLlmEngine, ReportsFoldersAndLibrariesThatCannotBeUsed) {
  testing::TempDir dir;
  auto missing = acquire_llm_engine(dir.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain_text(), "No such file or directory (os error 2)");

  // The NUL is looked for before the path is resolved, so this gives its own message and not an
  // I/O error.
  auto with_nul = acquire_llm_engine(dir.path().string() + std::string(1, '\0') + "x");
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error().chain_text(), "dll dir contains NUL");

  fs::path folder = fs::canonical(dir.path());
  // The stream is a temporary, so the file is written and closed before binding opens it. It
  // exists, so the failure comes from the loader.
  std::ofstream(folder / "libggml.so") << "not a library";
  auto broken = acquire_llm_engine(folder);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().chain_text(),
              StartsWith("failed to load " + (folder / "libggml.so").string() + ": "));
  EXPECT_THAT(broken.error().chain_text(), HasSubstr("libggml.so"));
}

}  // namespace
}  // namespace tovu::llm
