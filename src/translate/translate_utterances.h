#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/context.h"
#include "translate/prompt.h"

namespace tovu::translate {

// Asked with the fraction of the utterances done (0 to 1); false stops the
// translation.
using TranslateProgressFn = std::function<bool(float fraction)>;

// Translates a job's utterance texts into `target` (a language code): equal
// texts once, texts without words to translate copied, the rest in one batch
// with a greedy second pass for rejected outputs. One slot per text, empty
// where no acceptable translation came out. A stop through `progress` returns
// the slots from the first text up to the first one without a result.
std::vector<std::optional<std::string>> translate_utterances(llm::LlmContext& context,
                                                             std::string_view target,
                                                             const std::vector<std::string>& texts,
                                                             const TranslateProgressFn& progress);

// One text on its own: a copy when there is nothing to translate, else the
// first acceptable output of a sampled and then a greedy attempt, else none.
std::optional<std::string> translate_one(llm::LlmContext& context, const TranslateRequest& request,
                                         std::string_view text);

}  // namespace tovu::translate
