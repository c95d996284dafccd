#include "llm/generate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "llm/testdata/engine_spy.h"
#include "llm/testdata/tiny_gguf.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tovu::llm {
namespace {

namespace fs = std::filesystem;
using testdata::kScriptedAnswer;
using testdata::kScriptedPrompt;

const SamplingOptions kGreedy{0.0f, 64, 0.95f, 24301};
const SamplingOptions kBatchSampling{0.2f, 64, 0.95f, 24301};

// Generation over the tiny models through the real runtime, with every call
// into it recorded.
class GenerateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tovu::testing::TempDir;
    testdata::write_tiny_scripted_model(dir_->path() / "scripted.gguf");
    testdata::write_tiny_scripted_model(dir_->path() / "scripted-no-bos.gguf", false);
    testdata::write_tiny_random_model(dir_->path() / "random.gguf", 7);
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override { open("scripted.gguf"); }

  // The tiny models gain nothing from more threads, and spinning threads of
  // tests running side by side would only slow each other down.
  tovu::testing::ScopedEnv threads_{"LLM_RS_THREADS", "1"};

  void open(const char* model_file) {
    context_.reset();
    model_.reset();
    auto real = acquire_llm_engine(TOVU_LLAMA_DIR);
    ASSERT_TRUE(real) << real.error().chain_text();
    auto model =
        load_llm_model(testdata::spy_on_engine(**real, log_), dir_->path() / model_file, 0);
    ASSERT_TRUE(model) << model.error().chain_text();
    model_.emplace(std::move(model).value());
    auto context = create_llm_context(*model_);
    ASSERT_TRUE(context) << context.error().chain_text();
    context_.emplace(std::move(context).value());
  }

  std::vector<LlamaToken> tokens(std::string_view prompt) {
    auto t = tokenize_prompt(context_->fn(), context_->vocab(), prompt);
    EXPECT_TRUE(t) << t.error().chain_text();
    return t ? *t : std::vector<LlamaToken>{};
  }

  std::string generate(std::string_view prompt, uint64_t limit,
                       const SamplingOptions& options = kGreedy) {
    auto text = generate_one(*context_, prompt, limit, options);
    EXPECT_TRUE(text) << text.error().chain_text();
    return text ? *text : std::string("<failed>");
  }

  std::string failure(std::string_view prompt, uint64_t limit) {
    auto text = generate_one(*context_, prompt, limit, kGreedy);
    EXPECT_FALSE(text);
    return text ? std::string() : text.error().chain_text();
  }

  static inline tovu::testing::TempDir* dir_ = nullptr;
  testdata::SpyLog log_;
  std::optional<LlmModel> model_;
  std::optional<LlmContext> context_;
};

TEST_F(GenerateTest, AnswersTheKnownPromptGreedyAndAtTheBatchSettings) {
  using Chain = std::vector<std::string>;
  EXPECT_EQ(generate(kScriptedPrompt, 64, kGreedy), kScriptedAnswer);
  EXPECT_EQ(log_.samplers, Chain{"greedy"});

  log_.samplers.clear();
  EXPECT_EQ(generate(kScriptedPrompt, 64, kBatchSampling), kScriptedAnswer);
  EXPECT_EQ(log_.samplers, (Chain{"top_k 64", "top_p 0.95 keep 1", "temp 0.2", "dist 24301"}));

  // Below zero is greedy too, whatever the other settings say.
  log_.samplers.clear();
  EXPECT_EQ(generate(kScriptedPrompt, 64, SamplingOptions{-1.0f, 1, 0.1f, 5}), kScriptedAnswer);
  EXPECT_EQ(log_.samplers, Chain{"greedy"});
  EXPECT_EQ(log_.chains_freed, 3);
}

TEST_F(GenerateTest, DecodesOnlyWhatTheCacheDoesNotHold) {
  const std::string shared = "Hello world the a greet";
  const std::string other = shared + " x x x";
  const std::string answer_prompt = shared + " Broken Answer:";
  const auto other_tokens = tokens(other);
  const auto answer_tokens = tokens(answer_prompt);
  const size_t common = tokens(shared).size();

  EXPECT_EQ(generate(answer_prompt, 64), kScriptedAnswer);
  EXPECT_EQ(log_.decode_sizes.front(), static_cast<int32_t>(answer_tokens.size()));
  EXPECT_EQ(context_->cached_tokens(), answer_tokens);

  // The same prompt again: only its last token is decoded.
  log_.decode_sizes.clear();
  EXPECT_EQ(generate(answer_prompt, 0), "");
  EXPECT_EQ(log_.decode_sizes, std::vector<int32_t>{1});

  // A prompt sharing the beginning: only its own tail; the answer's tokens
  // left in the cache are dropped.
  log_.decode_sizes.clear();
  EXPECT_EQ(generate(other, 2), " x x");
  EXPECT_EQ(log_.decode_sizes.front(), static_cast<int32_t>(other_tokens.size() - common));
  EXPECT_EQ(context_->cached_tokens(), other_tokens);

  log_.decode_sizes.clear();
  EXPECT_EQ(generate(answer_prompt, 64), kScriptedAnswer);
  EXPECT_EQ(log_.decode_sizes.front(), static_cast<int32_t>(answer_tokens.size() - common));
  EXPECT_EQ(log_.memory_clears, 1);  // only for the first prompt
}

// With real attention (random weights) a reused cache must give exactly what
// a fresh context gives.
TEST_F(GenerateTest, ReusingTheCacheChangesNoOutput) {
  open("random.gguf");
  const std::string first = "Hello world the a greet x x Answer: mundo";
  const std::string second = "Hello world the a greet x Hello Hello";
  auto sample = [&](std::string_view prompt) {
    log_.sampled.clear();
    (void)generate_one(*context_, prompt, 6, kBatchSampling);
    return log_.sampled;
  };
  const auto fresh_second = sample(second);
  open("random.gguf");
  const auto fresh_first = sample(first);
  EXPECT_EQ(sample(second), fresh_second);
  EXPECT_EQ(sample(second), fresh_second);
  EXPECT_EQ(sample(first), fresh_first);
  EXPECT_EQ(fresh_second.size(), 6u);
}

// "x x x ...": one token per word, after the start token.
std::string words(int count) {
  std::string text = "x";
  for (int i = 1; i < count; ++i) text += " x";
  return text;
}

TEST_F(GenerateTest, KeepsToTheBudget) {
  EXPECT_EQ(generate(kScriptedPrompt, 2), " \xC2\xA1Hola mundo");
  EXPECT_EQ(generate(kScriptedPrompt, 0), "");
  EXPECT_EQ(generate("x", 5), " x x x x x");
  // An unscripted last token is followed by the end of generation at once.
  EXPECT_EQ(generate("Hello world", 64), "");
}

TEST_F(GenerateTest, DecodesLongPromptsInChunks) {
  log_.decode_sizes.clear();
  EXPECT_EQ(generate(words(1099), 1), " x");
  EXPECT_EQ(log_.decode_sizes, (std::vector<int32_t>{512, 512, 76, 1}));
}

// The prompt must leave 8 tokens of room. The same rule holds for any context
// size; a small one keeps the test quick.
TEST_F(GenerateTest, KeepsToTheRoomLeftInTheContext) {
  LlamaContextParams params = llm_context_params(context_->fn().llama_context_default_params());
  params.n_ctx = 256;
  LlamaContext* handle = context_->fn().llama_init_from_model(model_->model(), params);
  ASSERT_NE(handle, nullptr);
  context_.emplace(*model_, handle, kLlmBatchTokens);
  ASSERT_EQ(context_->fn().llama_n_ctx_seq(handle), 256u);

  ASSERT_EQ(tokens(words(247)).size(), 248u);
  log_.decode_sizes.clear();
  EXPECT_EQ(failure(words(247), 64), "prompt too long: 248 tokens for a 256 token context");
  EXPECT_TRUE(log_.decode_sizes.empty());

  EXPECT_EQ(generate(words(246), 64), " x");
  EXPECT_EQ(log_.decode_sizes, (std::vector<int32_t>{247, 1}));
}

TEST_F(GenerateTest, RefusesPromptsAndOutputsItCannotUse) {
  EXPECT_EQ(failure(std::string("Answer:\0x", 9), 64), "prompt contains NUL byte");
  EXPECT_EQ(failure("Broken", 64), "model produced invalid UTF-8 at end of output");

  // Without a start token an empty prompt has nothing to sample from.
  open("scripted-no-bos.gguf");
  log_.decode_sizes.clear();
  EXPECT_EQ(failure("", 64), "prompt has no tokens");
  EXPECT_TRUE(log_.decode_sizes.empty());
  EXPECT_EQ(generate(kScriptedPrompt, 64), kScriptedAnswer);
}

TEST_F(GenerateTest, AFailedPromptDecodeEmptiesTheCache) {
  const auto prompt_tokens = tokens(kScriptedPrompt);
  log_.fail_decode_call = 0;
  log_.fail_decode_rc = -3;
  EXPECT_EQ(failure(kScriptedPrompt, 64), "llama_decode failed on prompt (rc -3)");
  EXPECT_TRUE(context_->cached_tokens().empty());
  EXPECT_EQ(log_.memory_clears, 2);
  EXPECT_EQ(log_.chains_freed, 1);

  log_.fail_decode_call = -1;
  log_.decode_sizes.clear();
  EXPECT_EQ(generate(kScriptedPrompt, 64), kScriptedAnswer);
  EXPECT_EQ(log_.decode_sizes.front(), static_cast<int32_t>(prompt_tokens.size()));

  // A failed token decode leaves the cache as it was.
  log_.decode_sizes.clear();
  log_.fail_decode_call = 1;
  log_.fail_decode_rc = 2;
  EXPECT_EQ(failure(kScriptedPrompt, 64), "llama_decode failed (rc 2)");
  EXPECT_EQ(context_->cached_tokens(), prompt_tokens);
}

// Reuse needs a cache that can drop its stale tail and still starts at
// position 0; one that cannot (or a sliding-window cache that has dropped its
// oldest tokens) is cleared and the whole prompt decoded.
TEST_F(GenerateTest, ACacheThatCannotBeTrimmedIsStartedAfresh) {
  struct Case {
    const char* what;
    bool refuse_seq_rm;
    LlamaPos pos_min;
  };
  const std::string prompt = std::string("Hello world ") + std::string(kScriptedPrompt);
  for (const Case& c : {Case{"tail not dropped", true, -1}, Case{"sliding window", false, 3}}) {
    SCOPED_TRACE(c.what);
    log_.refuse_seq_rm = false;
    log_.feign_pos_min = -1;
    EXPECT_EQ(generate(prompt, 64), kScriptedAnswer);
    log_.refuse_seq_rm = c.refuse_seq_rm;
    log_.feign_pos_min = c.pos_min;
    log_.decode_sizes.clear();
    const int clears = log_.memory_clears;
    EXPECT_EQ(generate(prompt, 64), kScriptedAnswer);
    EXPECT_EQ(log_.memory_clears, clears + 1);
    EXPECT_EQ(log_.decode_sizes.front(), static_cast<int32_t>(tokens(prompt).size()));
  }
}

TEST_F(GenerateTest, GenerateManyHandsOutEachOutputAndStopsWhenAsked) {
  const std::string prompts[] = {std::string(kScriptedPrompt), "Hello world", "x x"};
  std::vector<BatchEntry> batch = {{prompts[0], 64}, {prompts[1], 64}, {prompts[2], 0}};

  std::vector<std::pair<size_t, std::string>> seen;
  auto all = generate_many(*context_, batch, kBatchSampling, [&](size_t i, std::string_view text) {
    seen.emplace_back(i, std::string(text));
    return true;
  });
  ASSERT_TRUE(all) << all.error().chain_text();
  const std::vector<std::pair<size_t, std::string>> expected_seen = {
      {0, std::string(kScriptedAnswer)}, {1, ""}, {2, ""}};
  EXPECT_EQ(seen, expected_seen);
  const std::vector<std::optional<std::string>> expected_all = {std::string(kScriptedAnswer), "",
                                                                ""};
  EXPECT_EQ(*all, expected_all);

  seen.clear();
  auto stopped =
      generate_many(*context_, batch, kBatchSampling, [&](size_t i, std::string_view text) {
        seen.emplace_back(i, std::string(text));
        return false;
      });
  ASSERT_TRUE(stopped) << stopped.error().chain_text();
  EXPECT_EQ(seen.size(), 1u);
  const std::vector<std::optional<std::string>> expected_stopped = {std::string(kScriptedAnswer),
                                                                    std::nullopt, std::nullopt};
  EXPECT_EQ(*stopped, expected_stopped);

  auto empty =
      generate_many(*context_, {}, kBatchSampling, [](size_t, std::string_view) { return true; });
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // An error anywhere ends the whole call.
  batch[1].prompt = "Broken";
  auto failed = generate_many(*context_, batch, kBatchSampling,
                              [](size_t, std::string_view) { return true; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain_text(), "model produced invalid UTF-8 at end of output");
}

}  // namespace
}  // namespace tovu::llm
