#include "translate/translate_utterances.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "llm/testdata/engine_spy.h"
#include "llm/testdata/tiny_gguf.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tovu::translate {
namespace {

using Slots = std::vector<std::optional<std::string>>;
using Chain = std::vector<std::string>;

const Chain kSampled = {"top_k 64", "top_p 0.95 keep 1", "temp 0.2", "dist 24301"};
const Chain kGreedy = {"greedy"};
const std::vector<std::string> kGoodAnswer = {" Buenos", " días", " amigos."};
const std::string kGood = "Buenos días amigos.";

Chain operator+(Chain a, const Chain& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Translation through the real runtime over tiny models whose answer is
// scripted, with every call into the runtime recorded.
class TranslateUtterances : public ::testing::Test {
 protected:
  // The tiny models gain nothing from more threads.
  tovu::testing::ScopedEnv threads_{"LLM_RS_THREADS", "1"};

  void open(const std::vector<std::string>& answer, bool sampled_detour = false) {
    const auto path = dir_.path() / "answer.gguf";
    llm::testdata::write_tiny_answer_model(path, answer, sampled_detour);
    load(path);
  }

  // A model that never ends its answer.
  void open_endless(const std::string& piece) {
    const auto path = dir_.path() / "endless.gguf";
    llm::testdata::write_tiny_endless_model(path, piece);
    load(path);
  }

  void load(const std::filesystem::path& path) {
    context_.reset();
    model_.reset();
    auto engine = llm::acquire_llm_engine(TOVU_LLAMA_DIR);
    ASSERT_TRUE(engine) << engine.error().chain_text();
    auto model = llm::load_llm_model(llm::testdata::spy_on_engine(**engine, log_), path, 0);
    ASSERT_TRUE(model) << model.error().chain_text();
    model_.emplace(std::move(model).value());
    auto context = llm::create_llm_context(*model_);
    ASSERT_TRUE(context) << context.error().chain_text();
    context_.emplace(std::move(context).value());
  }

  Slots translate(const std::vector<std::string>& texts) {
    reports_.clear();
    log_.samplers.clear();
    return translate_utterances(*context_, "es", texts, progress_);
  }

  tovu::testing::TempDir dir_;
  llm::testdata::SpyLog log_;
  std::optional<llm::LlmModel> model_;
  std::optional<llm::LlmContext> context_;
  std::vector<float> reports_;
  // The report (counted from 1) from which on progress answers false.
  size_t stop_at_ = 0;
  TranslateProgressFn progress_ = [this](float fraction) {
    reports_.push_back(fraction);
    return stop_at_ == 0 || reports_.size() < stop_at_;
  };
};

TEST_F(TranslateUtterances, AnAnswerThatIsGoodAtOnce) {
  open(kGoodAnswer);
  // Equal texts up to blanks go to the model once; a number and a web address
  // are copied as they are.
  const Slots slots = translate({"Good morning, friends.", " 12:30 ", "  Good morning, friends.\n",
                                 "www.example.com", "Good morning, friends."});
  EXPECT_EQ(slots, (Slots{kGood, " 12:30 ", kGood, "www.example.com", kGood}));
  EXPECT_EQ(log_.samplers, kSampled);
  EXPECT_EQ(reports_, (std::vector<float>{0.4f, 1.0f}));
}

TEST_F(TranslateUtterances, AnAnswerThatNeedsTheGreedyRetry) {
  open(kGoodAnswer, true);
  const Slots slots = translate({"Good morning, friends.", "Good evening, friends."});
  EXPECT_EQ(slots, (Slots{kGood, kGood}));
  // Both sampled answers were single letters; the greedy pass took both again.
  EXPECT_EQ(log_.samplers, kSampled + kSampled + kGreedy + kGreedy);
  EXPECT_EQ(reports_, (std::vector<float>{0.0f, 0.0f, 0.0f, 0.5f, 1.0f}));
}

TEST_F(TranslateUtterances, AnAnswerThatNeverBecomesGoodKeepsTheOriginal) {
  open(kGoodAnswer);
  // The answer drops the e-mail address and the placeholder of the last two.
  const Slots slots = translate(
      {"Good morning, friends.", "Write to help@example.com today.", "See you at {time}."});
  EXPECT_EQ(slots, (Slots{kGood, std::nullopt, std::nullopt}));
  EXPECT_EQ(log_.samplers, kSampled + kSampled + kSampled + kGreedy + kGreedy);
  EXPECT_EQ(reports_.back(), 1.0f);
}

TEST_F(TranslateUtterances, StrayQuotesLabelsAndExtraLinesAreCleanedAway) {
  struct Case {
    std::vector<std::string> answer;
    std::string source;
    std::string expected;
  };
  const Case cases[] = {
      {{" \"Buenos", " días", " amigos.\""}, "Good morning, friends.", kGood},
      {{"<|channel>thought\n<channel|>", "\n**", "\n---", "\n \"Buenos", " días", " amigos.\""},
       "Good morning, friends.",
       kGood},
      // A quoted source keeps the quotes of the answer.
      {{" \"Buenos", " días", " amigos.\""}, "\"Good morning, friends.\"", "\"" + kGood + "\""},
      {{"Buenos días", "\n", "amigos."}, "Good morning, friends.", "Buenos días\namigos."},
  };
  for (const auto& c : cases) {
    open(c.answer);
    EXPECT_EQ(translate({c.source}), Slots{c.expected}) << c.source;
    EXPECT_EQ(log_.samplers, kSampled) << c.source;
  }
}

TEST_F(TranslateUtterances, AStopKeepsTheLeadingResults) {
  open(kGoodAnswer);
  const std::vector<std::string> texts = {"42", "Good morning, friends.", "Good evening, friends.",
                                          "Good night, friends."};
  // Stopped at the first answer's report: the batch run ends there.
  stop_at_ = 2;
  EXPECT_EQ(translate(texts), (Slots{"42", kGood}));
  EXPECT_EQ(log_.samplers, kSampled);
  EXPECT_EQ(reports_, (std::vector<float>{0.25f, 0.5f}));

  // Stopped before any generation: only the copies ahead of the first text
  // that needs the model.
  stop_at_ = 1;
  EXPECT_EQ(translate(texts), Slots{"42"});
  EXPECT_EQ(translate({"Good morning, friends.", "42"}), Slots{});
  EXPECT_TRUE(log_.samplers.empty());

  // A stop is final: after a failed batch run, the texts that follow the one
  // whose report stopped are not translated one by one either.
  log_.fail_decode_call = static_cast<int>(log_.decode_sizes.size());
  log_.fail_decode_rc = 1;
  stop_at_ = 2;
  EXPECT_EQ(translate(texts), (Slots{"42", kGood}));
  EXPECT_EQ(log_.samplers, kSampled + kSampled);
}

TEST_F(TranslateUtterances, AFailedBatchRunLeavesItsTextsToOneByOne) {
  open(kGoodAnswer, true);
  // The batch run's first prompt decode fails; each text then gets a sampled
  // and a greedy attempt of its own, and no retry pass follows.
  log_.fail_decode_call = 0;
  log_.fail_decode_rc = -3;
  const Slots slots = translate({"Good morning, friends.", "Good evening, friends."});
  EXPECT_EQ(slots, (Slots{kGood, kGood}));
  EXPECT_EQ(log_.samplers, kSampled + kSampled + kGreedy + kSampled + kGreedy);
  EXPECT_EQ(reports_, (std::vector<float>{0.0f, 0.5f, 1.0f}));
}

TEST_F(TranslateUtterances, OutputsRejectedInAFailedBatchRunAreNotRetried) {
  open(kGoodAnswer, true);
  // The first entry's sampled answer, a single letter, is rejected (its
  // prompt and the letter make two decode calls); then the second entry's
  // prompt decode fails.
  log_.fail_decode_call = 2;
  log_.fail_decode_rc = 1;
  const Slots slots = translate({"Good morning, friends.", "Good evening, friends."});
  // The unfinished second text gets its own two attempts; the rejected first
  // one gets no greedy retry and ends untranslated.
  EXPECT_EQ(slots, (Slots{std::nullopt, kGood}));
  EXPECT_EQ(log_.samplers, kSampled + kSampled + kSampled + kGreedy);
}

TEST_F(TranslateUtterances, EveryGenerationGetsTheTextsTokenBudget) {
  // Never ending, each generation runs up to its budget: for a short line
  // 4 x 7 + 64 = 92, raised to 96. The answers are far too long, so the
  // first pass, the greedy pass and both attempts of one text alone each run.
  open_endless(" s\xC3\xAD");
  const std::string line = "Good morning, friends.";
  EXPECT_EQ(translate({line}), Slots{std::nullopt});
  EXPECT_EQ(log_.sampled_per_chain, (std::vector<size_t>{96, 96}));
  const TranslateRequest request{"es", {}, "en", PromptFormat::DocumentTurnChat};
  EXPECT_EQ(translate_one(*context_, request, line), std::nullopt);
  EXPECT_EQ(log_.sampled_per_chain, (std::vector<size_t>{96, 96, 96, 96}));
}

TEST_F(TranslateUtterances, OneTextOnItsOwn) {
  open(kGoodAnswer, true);
  const TranslateRequest request{"es", {}, "en", PromptFormat::DocumentTurnChat};
  EXPECT_EQ(translate_one(*context_, request, " https://example.com "), " https://example.com ");
  EXPECT_TRUE(log_.decode_sizes.empty());
  EXPECT_EQ(translate_one(*context_, request, "Good morning, friends."), kGood);
  EXPECT_EQ(log_.samplers, kSampled + kGreedy);
  // Neither attempt keeps the placeholder.
  EXPECT_EQ(translate_one(*context_, request, "See you at {time}."), std::nullopt);
}

}  // namespace
}  // namespace tovu::translate
