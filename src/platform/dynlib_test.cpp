#include "platform/dynlib.h"

#include <gtest/gtest.h>

#include "platform/names.h"

namespace tovu::platform {
namespace {

TEST(DynamicLibrary, ReportsTheLoaderMessageForAMissingFile) {
  auto lib = DynamicLibrary::open("/nonexistent/libnothing.so");
  ASSERT_FALSE(lib);
  EXPECT_NE(lib.error().find("libnothing.so"), std::string::npos);
}

// The prebuilt runtimes come from the pinned npm packages; both must load from
// the build tree and answer their version calls.
TEST(DynamicLibrary, OnnxRuntimeLoadsAndReportsItsVersion) {
  auto lib = DynamicLibrary::open(TOVU_ORT_LIB);
  ASSERT_TRUE(lib) << lib.error();
  auto sym = lib->symbol("OrtGetApiBase");
  ASSERT_TRUE(sym) << sym.error();
  struct ApiBase {
    const void* (*get_api)(uint32_t);
    const char* (*get_version_string)();
  };
  auto base = reinterpret_cast<const ApiBase* (*)()>(*sym)();
  EXPECT_STREQ(base->get_version_string(), "1.30.0");
}

TEST(DynamicLibrary, LlamaLoadsAndOnlyItsOwnSymbolsCount) {
  std::string dir = TOVU_LLAMA_DIR;
  auto ggml = DynamicLibrary::open(dir + "/" + library_file_name("ggml"));
  ASSERT_TRUE(ggml) << ggml.error();
  auto llama = DynamicLibrary::open(dir + "/" + library_file_name("llama"));
  ASSERT_TRUE(llama) << llama.error();
  auto version = llama->symbol("llama_version");
  ASSERT_TRUE(version) << version.error();
  EXPECT_STREQ(reinterpret_cast<const char* (*)()>(*version)(), "0.4.0-dev");
  // ggml_log_set lives in ggml-base, a dependency: plain dlsym would find it.
  EXPECT_FALSE(llama->symbol("ggml_log_set"));
  auto base = DynamicLibrary::open(dir + "/" + library_file_name("ggml-base"));
  ASSERT_TRUE(base);
  EXPECT_TRUE(base->symbol("ggml_log_set"));
}

}  // namespace
}  // namespace tovu::platform
