#include "translate/translate_utterances.h"

#include <unordered_map>

#include "common/text.h"
#include "llm/generate.h"
#include "translate/output_checks.h"

namespace tovu::translate {
namespace {

// Low temperature first for natural wording; greedy for the second chance.
constexpr float kFirstTemperature = 0.2f;
constexpr float kRetryTemperature = 0.0f;

llm::SamplingOptions sampling(float temperature) { return {temperature, 64, 0.95f, 24301}; }

struct Slot {
  bool done = false;
  std::optional<std::string> text;
};

// The state of one translate_utterances call.
class UtteranceTranslation {
 public:
  UtteranceTranslation(llm::LlmContext& context, std::string_view target,
                       const std::vector<std::string>& texts, const TranslateProgressFn& progress)
      : context_(context),
        request_{std::string(target), {}, "en", PromptFormat::DocumentTurnChat},
        texts_(texts),
        progress_(progress),
        slots_(texts.size()),
        duplicates_(texts.size()) {}

  std::vector<std::optional<std::string>> run() {
    if (texts_.empty()) return {};
    std::unordered_map<std::string_view, size_t> first_seen;
    for (size_t i = 0; i < texts_.size(); ++i) {
      if (is_untranslatable(texts_[i])) {
        slots_[i] = {true, texts_[i]};
        ++done_;
        continue;
      }
      auto [it, added] = first_seen.emplace(trim_white_space(texts_[i]), i);
      if (added) {
        pending_.push_back(i);
      } else {
        duplicates_[it->second].push_back(i);
      }
    }
    if (!report()) return collect();

    for (bool retry_pass : {false, true}) {
      if (pending_.empty() || cancelled_) break;
      retry_pass_ = retry_pass;
      run_pass(retry_pass ? kRetryTemperature : kFirstTemperature);
    }
    if (cancelled_) return collect();
    std::vector<std::optional<std::string>> out;
    out.reserve(slots_.size());
    for (Slot& slot : slots_) out.push_back(std::move(slot.text));
    return out;
  }

 private:
  // One batched run over the pending texts; what it leaves unfinished is
  // translated one at a time.
  void run_pass(float temperature) {
    std::vector<std::string> prompts;
    std::vector<llm::BatchEntry> batch;
    prompts.reserve(pending_.size());
    batch.reserve(pending_.size());
    for (size_t i : pending_) {
      prompts.push_back(build_translation_prompt(request_, texts_[i]));
      batch.push_back({prompts.back(), translation_token_budget(texts_[i])});
    }
    finished_.assign(pending_.size(), false);
    retry_.clear();
    auto generated = llm::generate_many(
        context_, batch, sampling(temperature),
        [this](size_t k, std::string_view raw) { return accept_batch_output(k, raw); });
    for (size_t k = 0; k < pending_.size() && !cancelled_; ++k) {
      if (finished_[k]) continue;
      store_translation(pending_[k], translate_one(context_, request_, texts_[pending_[k]]));
      report();
    }
    // After a failed run the outputs it rejected get no second pass.
    pending_ = generated ? std::move(retry_) : std::vector<size_t>();
  }

  bool accept_batch_output(size_t k, std::string_view raw) {
    finished_[k] = true;
    const size_t i = pending_[k];
    std::string cleaned = clean_model_output(texts_[i], raw);
    if (is_acceptable_translation(texts_[i], cleaned)) {
      store_translation(i, std::move(cleaned));
    } else if (!retry_pass_) {
      retry_.push_back(i);
    } else {
      store_translation(i, std::nullopt);
    }
    return report();
  }

  // Settles a text and every later utterance with the same text.
  void store_translation(size_t i, std::optional<std::string> result) {
    for (size_t d : duplicates_[i]) slots_[d] = {true, result};
    slots_[i] = {true, std::move(result)};
    done_ += duplicates_[i].size() + 1;
  }

  // Reports the share done; answers whether to go on, remembering a stop.
  bool report() {
    if (!progress_(static_cast<float>(done_) / static_cast<float>(slots_.size())))
      cancelled_ = true;
    return !cancelled_;
  }

  // The results from the first utterance up to the first one still open.
  std::vector<std::optional<std::string>> collect() {
    std::vector<std::optional<std::string>> out;
    for (Slot& slot : slots_) {
      if (!slot.done) break;
      out.push_back(std::move(slot.text));
    }
    return out;
  }

  llm::LlmContext& context_;
  const TranslateRequest request_;
  const std::vector<std::string>& texts_;
  const TranslateProgressFn& progress_;
  std::vector<Slot> slots_;
  // For each first occurrence, the later utterances with the same trimmed text.
  std::vector<std::vector<size_t>> duplicates_;
  std::vector<size_t> pending_;
  std::vector<size_t> retry_;
  std::vector<bool> finished_;
  bool retry_pass_ = false;
  size_t done_ = 0;
  bool cancelled_ = false;
};

}  // namespace

std::vector<std::optional<std::string>> translate_utterances(llm::LlmContext& context,
                                                             std::string_view target,
                                                             const std::vector<std::string>& texts,
                                                             const TranslateProgressFn& progress) {
  return UtteranceTranslation(context, target, texts, progress).run();
}

std::optional<std::string> translate_one(llm::LlmContext& context, const TranslateRequest& request,
                                         std::string_view text) {
  if (is_untranslatable(text)) return std::string(text);
  const std::string prompt = build_translation_prompt(request, text);
  const uint64_t limit = translation_token_budget(text);
  for (float temperature : {kFirstTemperature, kRetryTemperature}) {
    // A failed attempt only leads to the next one.
    auto raw = llm::generate_one(context, prompt, limit, sampling(temperature));
    if (!raw) continue;
    std::string cleaned = clean_model_output(text, *raw);
    if (is_acceptable_translation(text, cleaned)) return cleaned;
  }
  return std::nullopt;
}

}  // namespace tovu::translate
