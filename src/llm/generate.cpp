/*
 * Turns prompts into text on one model context. A prompt is tokenized, checked against the context
 * size and compared with the previous prompt, so that only its new tail is decoded, in batches; a
 * sampler chain built for that prompt then continues it token by token. The context's token list
 * records the prompt alone, while the runtime's cache also gains the generated tokens, which the
 * trimming for the next prompt removes.
 */
#include "llm/generate.h"

#include <algorithm>
#include <climits>

#include "common/text.h"

namespace tovu::llm {
namespace {

// Room the prompt must leave in the context.
constexpr uint64_t kContextReserve = 8;
constexpr int32_t kPieceBufferBytes = 512;

// A sampler chain that lives for one generation.
class SamplerChain {
 public:
  SamplerChain(const LlmEntryPoints& fn, const SamplingOptions& options)
      : fn_(fn), chain_(fn.llama_sampler_chain_init(fn.llama_sampler_chain_default_params())) {
    // Written so that a NaN temperature also means greedy.
    if (!(options.temperature > 0.0f)) {
      fn.llama_sampler_chain_add(chain_, fn.llama_sampler_init_greedy());
      return;
    }
    // The chain takes ownership of each sampler added, so freeing the chain frees them too. Order
    // matters: the first two narrow the candidates, the temperature reshapes what is left, and the
    // seeded draw comes last because it picks the token.
    fn.llama_sampler_chain_add(chain_, fn.llama_sampler_init_top_k(options.top_k));
    fn.llama_sampler_chain_add(chain_, fn.llama_sampler_init_top_p(options.top_p, 1));
    fn.llama_sampler_chain_add(chain_, fn.llama_sampler_init_temp(options.temperature));
    fn.llama_sampler_chain_add(chain_, fn.llama_sampler_init_dist(options.seed));
  }
  SamplerChain(const SamplerChain&) = delete;
  SamplerChain& operator=(const SamplerChain&) = delete;
  ~SamplerChain() { fn_.llama_sampler_free(chain_); }

  LlamaSampler* get() const { return chain_; }

 private:
  const LlmEntryPoints& fn_;
  LlamaSampler* chain_;
};

// Empties only the runtime's cache; the caller must also bring the context's token list into line.
void clear_cache(LlmContext& context) {
  context.fn().llama_memory_clear(context.fn().llama_get_memory(context.handle()), true);
}

// Trims sequence 0 of the cache to the longest prefix it shares with `tokens`
// and returns that prefix's length. At least the last prompt token is always
// decoded again, so that its logits are fresh.
size_t reuse_cached_prefix(LlmContext& context, const std::vector<LlamaToken>& tokens) {
  const std::vector<LlamaToken>& cached = context.cached_tokens();
  size_t reused = std::mismatch(cached.begin(), cached.end(), tokens.begin(), tokens.end()).first -
                  cached.begin();
  // If the same 10 tokens come again, `reused` drops from 10 to 9. An empty prompt would wrap
  // around here, so callers must pass at least one token.
  if (reused == tokens.size()) reused = tokens.size() - 1;

  const LlmEntryPoints& fn = context.fn();
  LlamaMemory* memory = fn.llama_get_memory(context.handle());
  if (reused == 0) {
    fn.llama_memory_clear(memory, true);
    return 0;
  }
  fn.llama_memory_seq_keep(memory, 0);
  // A cache that cannot drop the stale tail, or that no longer starts at
  // position 0 (sliding-window layers), is started afresh.
  bool removed = fn.llama_memory_seq_rm(memory, 0, static_cast<LlamaPos>(reused), -1);
  if (!removed || fn.llama_memory_seq_pos_min(memory, 0) > 0) {
    fn.llama_memory_clear(memory, true);
    return 0;
  }
  return reused;
}

Status<> decode_prompt(LlmContext& context, std::vector<LlamaToken>& tokens, size_t from) {
  const LlmEntryPoints& fn = context.fn();
  while (from < tokens.size()) {
    size_t count = std::min<size_t>(context.n_batch(), tokens.size() - from);
    // The batch points into `tokens` and carries no positions: the runtime continues after the
    // last cached one, so the cache must hold exactly the first `from` tokens.
    LlamaBatch batch = fn.llama_batch_get_one(tokens.data() + from, static_cast<int32_t>(count));
    int32_t rc = fn.llama_decode(context.handle(), batch);
    if (rc != 0) {
      // Earlier batches may already be in the cache, so cache and token list are emptied together
      // and the next prompt matches nothing.
      clear_cache(context);
      context.cached_tokens().clear();
      return error_from_format("llama_decode failed on prompt (rc {})", rc);
    }
    from += count;
  }
  return {};
}

}  // namespace

Result<std::vector<LlamaToken>> tokenize_prompt(const LlmEntryPoints& fn, const LlamaVocab* vocab,
                                                std::string_view prompt) {
  if (prompt.find('\0') != std::string_view::npos)
    return error_from_message("prompt contains NUL byte");
  // Keeps the buffer size below, the prompt's length plus 16 slots for special tokens, within an
  // int32_t.
  if (prompt.size() > static_cast<size_t>(INT32_MAX) - 16) {
    return error_from_message("tokenization failed (buffer too small?)");
  }
  std::string text(prompt);
  std::vector<LlamaToken> tokens(prompt.size() + 16, 0);
  const auto capacity = static_cast<int32_t>(tokens.size());
  int32_t count = fn.llama_tokenize(vocab, text.c_str(), static_cast<int32_t>(text.size()),
                                    tokens.data(), capacity, true, true);
  if (count < 0) return error_from_message("tokenization failed (buffer too small?)");
  tokens.resize(std::min(count, capacity));
  return tokens;
}

Result<std::string> generate_one(LlmContext& context, std::string_view prompt, uint64_t limit,
                                 const SamplingOptions& options) {
  const LlmEntryPoints& fn = context.fn();
  const LlamaVocab* vocab = context.vocab();
  TOVU_ASSIGN(std::vector<LlamaToken> tokens, tokenize_prompt(fn, vocab, prompt));
  // Without a single prompt token there are no logits to sample from.
  if (tokens.empty()) return error_from_message("prompt has no tokens");
  const uint64_t n = tokens.size();
  const uint64_t n_ctx = fn.llama_n_ctx_seq(context.handle());
  // With a context of 256, 248 tokens are refused and 247 pass, leaving 256 - 247 - 8 = 1 step.
  // The check also keeps the subtraction for `steps` from wrapping around.
  if (n + kContextReserve >= n_ctx) {
    return error_from_format("prompt too long: {} tokens for a {} token context", n, n_ctx);
  }

  size_t decoded = reuse_cached_prefix(context, tokens);
  // The old list may be replaced only now, after the new prompt has been compared with it.
  context.cached_tokens() = tokens;
  SamplerChain chain(fn, options);
  TOVU_TRY(decode_prompt(context, tokens, decoded));

  const uint64_t steps = std::min(limit, n_ctx - n - kContextReserve);
  std::string output;
  char piece[kPieceBufferBytes];
  for (uint64_t i = 0; i < steps; ++i) {
    LlamaToken token = fn.llama_sampler_sample(chain.get(), context.handle(), -1);
    if (fn.llama_vocab_is_eog(vocab, token)) break;
    int32_t length = fn.llama_token_to_piece(vocab, token, piece, kPieceBufferBytes, 0, false);
    if (length > 0) output.append(piece, static_cast<size_t>(length));
    int32_t rc = fn.llama_decode(context.handle(), fn.llama_batch_get_one(&token, 1));
    if (rc != 0) return error_from_format("llama_decode failed (rc {})", rc);
  }
  // The bytes of one character can be split over several tokens, so the check has to wait for the
  // joined text.
  if (!is_valid_utf8(output))
    return error_from_message("model produced invalid UTF-8 at end of output");
  return output;
}

Result<std::vector<std::optional<std::string>>> generate_many(LlmContext& context,
                                                              std::span<const BatchEntry> batch,
                                                              const SamplingOptions& options,
                                                              const BatchItemFn& on_item) {
  std::vector<std::optional<std::string>> outputs(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    // An error here discards the outputs collected so far, though `on_item` has already seen them.
    TOVU_ASSIGN(std::string text, generate_one(context, batch[i].prompt, batch[i].budget, options));
    // The callback gets a view of `text`, so it must run before the move below; the item that
    // answers false still keeps its output.
    bool go_on = on_item(i, text);
    outputs[i] = std::move(text);
    if (!go_on) break;
  }
  return outputs;
}

}  // namespace tovu::llm
