/*
 * Checks how context settings are derived, then loads a tiny model through the real runtime to
 * check creation, ownership and load errors. The settings tests need no model. The model tests
 * share one file, written once for the suite, and compare what the runtime reports with the fixed
 * sizes.
 */
#include "llm/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "llm/context_settings.h"
#include "llm/testdata/engine_spy.h"
#include "llm/testdata/tiny_gguf.h"
#include "platform/cpus.h"
#include "testing/restricted_cpus.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tovu::llm {
namespace {

using tovu::testing::ScopedEnv;

TEST(ContextSettings, DefaultThreadCountFollowsTheProcessorCount) {
  // Covers each limit: up to 4 processors the count itself, 8 and 12 half or the minimum of 4,
  // from 32 on the cap of 16, and 0 treated as 8.
  const std::pair<unsigned, int32_t> cases[] = {{1, 1},  {2, 2},   {4, 4},   {8, 4},
                                                {12, 6}, {32, 16}, {64, 16}, {0, 4}};
  for (auto [processors, threads] : cases) {
    EXPECT_EQ(default_thread_count(processors), threads) << processors;
  }
}

TEST(ContextSettings, ParsesSignedDecimalsOnly) {
  const std::pair<std::string_view, std::optional<int32_t>> cases[] = {
      {"6", 6},
      {"+6", 6},
      {"-3", -3},
      {"0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", {}},
      {"", {}},
      {"+", {}},
      {"-", {}},
      {"abc", {}},
      {" 6", {}},
      {"6 ", {}},
      {"+-6", {}},
      {"0x10", {}},
      {"1e3", {}},
      {"99999999999999999999", {}},
  };
  for (auto [text, value] : cases) EXPECT_EQ(parse_decimal_i32(text), value) << text;
}

// Without a setting, a process narrowed to fewer CPUs (a container's cpuset)
// runs no more threads than it has CPUs.
TEST(ContextSettings, DefaultThreadCountFollowsTheAffinityMask) {
  ScopedEnv threads("LLM_RS_THREADS", nullptr);
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  // The masks of one and two CPUs are cut from this process's own, so it needs at least two.
  if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "needs two CPUs";
  for (int cpus : {1, 2}) {
    // The narrowed mask applies in a child process, so the other tests keep all their CPUs.
    EXPECT_TRUE(tovu::testing::in_child_with_cpus(cpus, [cpus] {
      LlamaContextParams p = llm_context_params(LlamaContextParams{});
      return p.n_threads == cpus && p.n_threads_batch == cpus;
    })) << cpus;
  }
}

// The context record built from the runtime's defaults and the environment.
TEST(ContextSettings, EnvironmentSetsThreadsAndAttentionSwitches) {
  LlamaContextParams defaults{};
  // Chosen to be told apart from real results: 99 must always be replaced, while -1 and true show
  // that a switch was left alone.
  defaults.n_threads = 99;
  defaults.flash_attn_type = -1;
  defaults.swa_full = true;
  const int32_t fallback = default_thread_count(platform::available_cpus());

  struct Case {
    const char* name;
    const char* value;  // null: unset
    int32_t threads;
    int32_t flash_attn;
    bool swa_full;
  };
  const Case cases[] = {
      {"LLM_RS_THREADS", nullptr, fallback, -1, true},
      {"LLM_RS_THREADS", "0", fallback, -1, true},
      {"LLM_RS_THREADS", "-3", fallback, -1, true},
      {"LLM_RS_THREADS", "abc", fallback, -1, true},
      {"LLM_RS_THREADS", "+", fallback, -1, true},
      {"LLM_RS_THREADS", "", fallback, -1, true},
      {"LLM_RS_THREADS", "+6", 6, -1, true},
      {"LLM_RS_THREADS", "40", 40, -1, true},
      {"LLM_RS_FLASH_ATTN", "2", fallback, kFlashAttnEnabled, true},
      {"LLM_RS_FLASH_ATTN", "0", fallback, kFlashAttnDisabled, true},
      {"LLM_RS_FLASH_ATTN", "-1", fallback, kFlashAttnDisabled, true},
      {"LLM_RS_FLASH_ATTN", "yes", fallback, -1, true},
      {"LLM_RS_SWA_FULL", "0", fallback, -1, false},
      {"LLM_RS_SWA_FULL", "1", fallback, -1, true},
      {"LLM_RS_SWA_FULL", "true", fallback, -1, true},
      {"LLM_RS_SWA_FULL", "01", fallback, -1, true},
      {"LLM_RS_SWA_FULL", "", fallback, -1, true},
  };
  // All three are unset first, so each case below changes exactly one variable, whatever the
  // developer's shell holds.
  ScopedEnv threads("LLM_RS_THREADS", nullptr);
  ScopedEnv flash("LLM_RS_FLASH_ATTN", nullptr);
  ScopedEnv swa("LLM_RS_SWA_FULL", nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + (c.value ? c.value : "(unset)"));
    ScopedEnv env(c.name, c.value);
    LlamaContextParams p = llm_context_params(defaults);
    EXPECT_EQ(p.n_ctx, 8192u);
    EXPECT_EQ(p.n_batch, 512u);
    EXPECT_EQ(p.n_threads, c.threads);
    EXPECT_EQ(p.n_threads_batch, c.threads);
    EXPECT_EQ(p.flash_attn_type, c.flash_attn);
    EXPECT_EQ(p.swa_full, c.swa_full);
  }
  // In the table "1" looks the same as an ignored value, because the default is already true.
  // Starting from false shows that it really switches the setting on.
  defaults.swa_full = false;
  ScopedEnv on("LLM_RS_SWA_FULL", "1");
  EXPECT_TRUE(llm_context_params(defaults).swa_full);
}

// The directory is a static pointer because it is made before the first test and must be deleted
// after the last, outside any single test object.
class LlmModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tovu::testing::TempDir;
    testdata::write_tiny_scripted_model(dir_->path() / "tiny.gguf");
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::filesystem::path model_path() { return dir_->path() / "tiny.gguf"; }
  static inline tovu::testing::TempDir* dir_ = nullptr;
};

TEST_F(LlmModelTest, LoadsTheModelAndCreatesTheContextQuietly) {
  // With logging unset, loading the engine and model and creating the context must print nothing
  // to stderr, which is captured until all three are done.
  ScopedEnv log("LLM_RS_LOG", nullptr);
  ::testing::internal::CaptureStderr();
  auto engine = acquire_llm_engine(TOVU_LLAMA_DIR);
  ASSERT_TRUE(engine) << engine.error().chain_text();
  auto model = load_llm_model(*engine, model_path(), 0);
  ASSERT_TRUE(model) << model.error().chain_text();
  EXPECT_EQ(model->engine(), *engine);
  auto context = create_llm_context(*model);
  ASSERT_TRUE(context) << context.error().chain_text();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // Asks the runtime itself, so this shows the requested size was really granted.
  EXPECT_EQ(context->fn().llama_n_ctx_seq(context->handle()), 8192u);
  EXPECT_EQ(context->n_batch(), 512u);
  EXPECT_TRUE(context->cached_tokens().empty());
  EXPECT_EQ(context->vocab(), model->vocab());
}

// Whatever order the owners let go in, the runtime frees the context first.
TEST_F(LlmModelTest, TheContextKeepsItsModel) {
  auto real = acquire_llm_engine(TOVU_LLAMA_DIR);
  ASSERT_TRUE(real) << real.error().chain_text();
  ScopedEnv threads("LLM_RS_THREADS", "1");
  // Declared before the context, so it still exists when the context's release writes to it.
  testdata::SpyLog log;
  std::optional<LlmContext> context;
  {
    auto model = load_llm_model(testdata::spy_on_engine(**real, log), model_path(), 0);
    ASSERT_TRUE(model) << model.error().chain_text();
    auto created = create_llm_context(*model);
    ASSERT_TRUE(created) << created.error().chain_text();
    // Moving leaves a null handle in the local result, so leaving the block frees nothing. The
    // model's local owner goes there too, and the context then holds the share that keeps the
    // model loaded.
    context.emplace(std::move(created).value());
  }
  EXPECT_TRUE(log.frees.empty());
  EXPECT_EQ(context->fn().llama_n_ctx_seq(context->handle()), 8192u);
  context.reset();
  // The order matters: the runtime's context uses the model, so the model may be freed only after
  // it.
  EXPECT_EQ(log.frees, (std::vector<std::string>{"context", "model"}));
}

TEST_F(LlmModelTest, ReportsModelsThatCannotBeLoaded) {
  auto engine = acquire_llm_engine(TOVU_LLAMA_DIR);
  ASSERT_TRUE(engine) << engine.error().chain_text();
  std::filesystem::path absent = dir_->path() / "absent.gguf";
  auto missing = load_llm_model(*engine, absent, -1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain_text(), "failed to load model " + absent.string());

  // Read as a C string, this path would end at the NUL and name the real model file, which would
  // then load. It must be refused before it reaches the runtime.
  auto with_nul = load_llm_model(*engine, model_path().string() + std::string(1, '\0'), 0);
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error().chain_text(), "model path contains NUL");
}

}  // namespace
}  // namespace tovu::llm
