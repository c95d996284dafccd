// Holds our declarations of the runtime's interface against the runtime's own
// header of the same build (extracted into the build tree), at compile time.

#include "llm/llama_abi.h"

#include <gtest/gtest.h>
#include <llama.h>

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "llm/engine.h"

namespace tovu::llm {
namespace {

// Maps a type of the runtime's header to our declaration of it.
template <typename T>
struct Ours {
  using type = T;
};
// Declared ahead of the specialisations because they recurse through it. Ours<T> is looked up when
// a type is instantiated, so the mappings further down still apply as long as they precede the
// first use.
template <typename T>
using ours_t = typename Ours<T>::type;
// Peels one pointer and maps what lies beneath. For const llama_model* this case runs first, then
// the const case, then the mapping of llama_model, which gives const LlamaModel*.
template <typename T>
struct Ours<T*> {
  using type = ours_t<T>*;
};
// Without this case a const struct would match the unchanged primary template, and const pointers
// to the runtime's types would not be translated.
template <typename T>
struct Ours<const T> {
  using type = const ours_t<T>;
};
// Rewrites the return type and each parameter of a function type. Callbacks come through here too:
// the parameter of llama_log_set is a pointer to a function, so the pointer case unwraps it and
// this one maps its log level to int32_t.
template <typename R, typename... A>
struct Ours<R(A...)> {
  using type = ours_t<R>(ours_t<A>...);
};
// Writes one explicit specialisation. It must appear before the first use of ours_t on that type,
// or the program is ill-formed.
#define TOVU_OURS(theirs, ours) \
  template <>                   \
  struct Ours<theirs> {         \
    using type = ours;          \
  };
// A type without an entry here maps to itself, so a runtime struct that is missing makes a
// signature assertion fail instead of slipping through. The header's handle typedefs need no
// entries, since the pointer case sees through them to the structs.
TOVU_OURS(llama_model_params, LlamaModelParams)
TOVU_OURS(llama_context_params, LlamaContextParams)
TOVU_OURS(llama_batch, LlamaBatch)
TOVU_OURS(llama_sampler_chain_params, LlamaSamplerChainParams)
TOVU_OURS(llama_model, LlamaModel)
TOVU_OURS(llama_context, LlamaContext)
TOVU_OURS(llama_vocab, LlamaVocab)
TOVU_OURS(llama_sampler, LlamaSampler)
TOVU_OURS(llama_memory_i, LlamaMemory)
TOVU_OURS(ggml_backend_device, GgmlBackendDevice)
TOVU_OURS(ggml_backend_reg, GgmlBackendReg)
TOVU_OURS(enum ggml_backend_dev_type, int32_t)
TOVU_OURS(enum ggml_log_level, int32_t)
#undef TOVU_OURS

static_assert(sizeof(enum ggml_backend_dev_type) == sizeof(int32_t));
// Mapping an enum to int32_t makes the signatures compare equal whatever the enum's real width, so
// the widths are asserted separately.
static_assert(sizeof(ggml_log_level) == sizeof(int32_t));

// Compares the function the header declares with the type our member points to. The names appear
// only inside decltype, so nothing is called or linked here. The library, ret and params columns
// are ignored, because the member already carries them.
#define TOVU_SAME_SIGNATURE(name, library, ret, params)                                \
  static_assert(std::is_same_v<ours_t<decltype(::name)>,                               \
                               std::remove_pointer_t<decltype(LlmEntryPoints::name)>>, \
                "signature of " #name);
// Expands the same table that declares the members, so a row cannot be added without its signature
// being checked.
TOVU_LLM_ENTRY_POINTS(TOVU_SAME_SIGNATURE)
#undef TOVU_SAME_SIGNATURE
static_assert(std::is_same_v<ours_t<decltype(::ggml_backend_load_all_from_path)>*,
                             GgmlBackendLoadAllFromPathFn>);
// Two libraries' log setters share the LogSetFn alias, so both header declarations have to match
// it. The pointer is added to their side because the alias is itself a pointer type.
static_assert(std::is_same_v<ours_t<decltype(::llama_log_set)>*, LogSetFn>);
static_assert(std::is_same_v<ours_t<decltype(::ggml_log_set)>*, LogSetFn>);
static_assert(std::is_same_v<ours_t<decltype(::llama_version)>*, LlamaVersionFn>);

// Offset and size catch different slips. A 2-byte main_gpu would leave tensor_split at offset 40
// on a 64-bit target, as padding fills the gap, so only the size check would fail. Signedness and
// pointee types are not compared.
#define TOVU_SAME_FIELD(theirs, ours, field)                                                   \
  static_assert(offsetof(theirs, field) == offsetof(ours, field), #ours "." #field " offset"); \
  static_assert(sizeof(theirs::field) == sizeof(ours::field), #ours "." #field " size");

// The total size catches a field added at the end that outgrows the padding, which offsets of the
// known fields would not show.
static_assert(sizeof(llama_model_params) == sizeof(LlamaModelParams));
// Alignment matters by itself, because it can change how a record is passed by value.
static_assert(alignof(llama_model_params) == alignof(LlamaModelParams));
#define TOVU_MODEL_FIELD(field) TOVU_SAME_FIELD(llama_model_params, LlamaModelParams, field)
// The list is kept by hand: a field added to LlamaModelParams needs a line here as well.
TOVU_MODEL_FIELD(devices)
TOVU_MODEL_FIELD(tensor_buft_overrides)
TOVU_MODEL_FIELD(n_gpu_layers)
TOVU_MODEL_FIELD(split_mode)
TOVU_MODEL_FIELD(load_mode)
TOVU_MODEL_FIELD(lazy_mode)
TOVU_MODEL_FIELD(main_gpu)
TOVU_MODEL_FIELD(tensor_split)
TOVU_MODEL_FIELD(progress_callback)
TOVU_MODEL_FIELD(progress_callback_user_data)
TOVU_MODEL_FIELD(kv_overrides)
TOVU_MODEL_FIELD(vocab_only)
TOVU_MODEL_FIELD(check_tensors)
TOVU_MODEL_FIELD(use_extra_bufts)
TOVU_MODEL_FIELD(no_host)
TOVU_MODEL_FIELD(no_alloc)
TOVU_MODEL_FIELD(load_mtp)
#undef TOVU_MODEL_FIELD

static_assert(sizeof(llama_context_params) == sizeof(LlamaContextParams));
static_assert(alignof(llama_context_params) == alignof(LlamaContextParams));
#define TOVU_CONTEXT_FIELD(field) TOVU_SAME_FIELD(llama_context_params, LlamaContextParams, field)
// Goes field by field because padding can hide a missing 4-byte field from the offsets after it.
TOVU_CONTEXT_FIELD(n_ctx)
TOVU_CONTEXT_FIELD(n_batch)
TOVU_CONTEXT_FIELD(n_ubatch)
TOVU_CONTEXT_FIELD(n_seq_max)
TOVU_CONTEXT_FIELD(n_rs_seq)
TOVU_CONTEXT_FIELD(n_outputs_max)
TOVU_CONTEXT_FIELD(n_outputs_max_per_seq)
TOVU_CONTEXT_FIELD(n_threads)
TOVU_CONTEXT_FIELD(n_threads_batch)
TOVU_CONTEXT_FIELD(ctx_type)
TOVU_CONTEXT_FIELD(rope_scaling_type)
TOVU_CONTEXT_FIELD(pooling_type)
TOVU_CONTEXT_FIELD(attention_type)
TOVU_CONTEXT_FIELD(flash_attn_type)
TOVU_CONTEXT_FIELD(rope_freq_base)
TOVU_CONTEXT_FIELD(rope_freq_scale)
TOVU_CONTEXT_FIELD(yarn_ext_factor)
TOVU_CONTEXT_FIELD(yarn_attn_factor)
TOVU_CONTEXT_FIELD(yarn_beta_fast)
TOVU_CONTEXT_FIELD(yarn_beta_slow)
TOVU_CONTEXT_FIELD(yarn_orig_ctx)
TOVU_CONTEXT_FIELD(defrag_thold)
TOVU_CONTEXT_FIELD(cb_eval)
TOVU_CONTEXT_FIELD(cb_eval_user_data)
TOVU_CONTEXT_FIELD(type_k)
TOVU_CONTEXT_FIELD(type_v)
TOVU_CONTEXT_FIELD(abort_callback)
TOVU_CONTEXT_FIELD(abort_callback_data)
TOVU_CONTEXT_FIELD(embeddings)
TOVU_CONTEXT_FIELD(offload_kqv)
TOVU_CONTEXT_FIELD(no_perf)
TOVU_CONTEXT_FIELD(op_offload)
TOVU_CONTEXT_FIELD(swa_full)
TOVU_CONTEXT_FIELD(kv_unified)
TOVU_CONTEXT_FIELD(samplers)
TOVU_CONTEXT_FIELD(n_samplers)
TOVU_CONTEXT_FIELD(ctx_other)
#undef TOVU_CONTEXT_FIELD
static_assert(LLAMA_FLASH_ATTN_TYPE_DISABLED == kFlashAttnDisabled);
// flash_attn_type is a plain int32_t in our record, so the compiler would not notice if the
// header's enumerators were renumbered.
static_assert(LLAMA_FLASH_ATTN_TYPE_ENABLED == kFlashAttnEnabled);

static_assert(sizeof(llama_batch) == sizeof(LlamaBatch));
// This record travels both ways by value, returned by llama_batch_get_one and passed on to
// llama_decode.
#define TOVU_BATCH_FIELD(field) TOVU_SAME_FIELD(llama_batch, LlamaBatch, field)
TOVU_BATCH_FIELD(n_tokens)
TOVU_BATCH_FIELD(token)
TOVU_BATCH_FIELD(embd)
TOVU_BATCH_FIELD(pos)
TOVU_BATCH_FIELD(n_seq_id)
TOVU_BATCH_FIELD(seq_id)
TOVU_BATCH_FIELD(logits)
#undef TOVU_BATCH_FIELD

static_assert(sizeof(llama_sampler_chain_params) == sizeof(LlamaSamplerChainParams));
TOVU_SAME_FIELD(llama_sampler_chain_params, LlamaSamplerChainParams, no_perf)
#undef TOVU_SAME_FIELD

// The records also come back from the runtime intact: its defaults, read
// through our declarations, are the ones its header documents.
TEST(LlamaAbi, RecordsReturnedByTheRuntimeReadAsItsDefaults) {
  // Loads the real libraries from the build's directory, so the records below come back through
  // the bound pointers and the platform's calling convention.
  auto engine = acquire_llm_engine(TOVU_LLAMA_DIR);
  // Must be an ASSERT: the next line dereferences the engine, which a failed load does not
  // provide.
  ASSERT_TRUE(engine) << engine.error().chain_text();
  const LlmEntryPoints& fn = (*engine)->fn;

  // The checks reach from the first field, devices, to the last, load_mtp; the non-zero defaults
  // between them tell a real read from a blank record.
  LlamaModelParams model = fn.llama_model_default_params();
  EXPECT_EQ(model.devices, nullptr);
  EXPECT_EQ(model.n_gpu_layers, -1);
  EXPECT_EQ(model.main_gpu, 0);
  EXPECT_TRUE(model.use_extra_bufts);
  EXPECT_FALSE(model.vocab_only);
  EXPECT_FALSE(model.load_mtp);

  LlamaContextParams context = fn.llama_context_default_params();
  // Neighbouring fields with different defaults reveal a shift: n_batch read one field early would
  // give 512 instead of 2048.
  EXPECT_EQ(context.n_ctx, 512u);
  EXPECT_EQ(context.n_batch, 2048u);
  EXPECT_EQ(context.n_ubatch, 512u);
  EXPECT_EQ(context.n_seq_max, 1u);
  EXPECT_EQ(context.n_outputs_max_per_seq, 1u);
  EXPECT_EQ(context.flash_attn_type, -1);
  EXPECT_EQ(context.yarn_ext_factor, -1.0f);
  EXPECT_EQ(context.type_k, 1);  // F16
  EXPECT_TRUE(context.offload_kqv);
  EXPECT_TRUE(context.swa_full);
  EXPECT_FALSE(context.kv_unified);
  EXPECT_EQ(context.samplers, nullptr);
  // The last field of the record, behind the flags and their padding.
  EXPECT_EQ(context.ctx_other, nullptr);

  LlamaToken tokens[3] = {7, 8, 9};
  LlamaBatch batch = fn.llama_batch_get_one(tokens, 3);
  EXPECT_EQ(batch.n_tokens, 3);
  // The same address, not equal contents: the batch borrows the caller's array.
  EXPECT_EQ(batch.token, tokens);
  // Null positions and logits leave it to the runtime to number the tokens and to choose which
  // gets an output.
  EXPECT_EQ(batch.pos, nullptr);
  EXPECT_EQ(batch.logits, nullptr);
}

}  // namespace
}  // namespace tovu::llm
