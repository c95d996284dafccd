/*
 * Lets the rest of the program call the language-model runtime through function pointers, without
 * including its header. One macro table names the kept entry points with their library, return
 * type and parameters; LlmEntryPoints expands it into pointers that start out null, and the tests
 * expand the same table to check signatures and to build stub libraries. The parameter and batch
 * records cross those pointers by value, so their field order, widths and padding are part of the
 * calling convention. A caller fetches a record from a default-params entry, changes some fields
 * and passes it back to a load or init entry.
 */
#pragma once

// Our own declarations of the language-model runtime's C interface, for the one
// build we ship (llama.cpp as packaged in the 0.4.0 libraries). The records that
// cross the interface by value must match that build byte for byte; a test
// compares them with the runtime's own header at build time, and binding checks
// the runtime's version string.

#include <cstddef>
#include <cstdint>

namespace tovu::llm {

// The version string of the build these declarations describe.
inline constexpr const char* kLlamaBuildVersion = "0.4.0-dev";

// Opaque handles of the runtime.
struct LlamaModel;
// The handle types stay incomplete: code can hold and pass pointers to them but cannot size, copy
// or delete one. Releasing goes through the runtime's own entries, such as llama_free for a
// context.
struct LlamaContext;
struct LlamaVocab;
struct LlamaSampler;
struct LlamaMemory;
// Distinct struct types rather than void*, so that handing a registry to a function that wants a
// device does not compile.
struct GgmlBackendDevice;
struct GgmlBackendReg;

using LlamaToken = int32_t;
using LlamaPos = int32_t;
using LlamaSeqId = int32_t;

using GgmlLogCallback = void (*)(int32_t level, const char* text, void* user_data);

// Start from llama_model_default_params, not from a zeroed record: zero is not the default of
// every field. n_gpu_layers defaults to -1 and use_extra_bufts to true.
struct LlamaModelParams {
  // Untyped because the layout depends on the pointer's width, not on what it points to.
  void* devices;
  const void* tensor_buft_overrides;
  int32_t n_gpu_layers;
  // The header's enumerations stand as int32_t in these records; the width is what the layout
  // needs.
  int32_t split_mode;
  int32_t load_mode;
  int32_t lazy_mode;
  int32_t main_gpu;
  // On a 64-bit target two pointers (16 bytes) and five 4-byte fields end at byte 36, so four
  // bytes of padding put this pointer at 40.
  const float* tensor_split;
  bool (*progress_callback)(float progress, void* user_data);
  void* progress_callback_user_data;
  const void* kv_overrides;
  // The six flags take bytes 72 to 77 on a 64-bit target and the record is padded to 80. Two flags
  // swapped would leave its size unchanged, so their order has to be kept by hand and checked by
  // offset.
  bool vocab_only;
  bool check_tensors;
  bool use_extra_bufts;
  bool no_host;
  bool no_alloc;
  bool load_mtp;
};

// Values for LlamaContextParams::flash_attn_type. The runtime's default is neither of these but
// -1, so a caller that wants a definite setting has to assign one.
inline constexpr int32_t kFlashAttnDisabled = 0;
inline constexpr int32_t kFlashAttnEnabled = 1;

// Obtain it from llama_context_default_params, adjust it and pass it by value to
// llama_init_from_model. Several defaults are non-zero, so a record cleared to zero asks for
// something else.
struct LlamaContextParams {
  uint32_t n_ctx;
  uint32_t n_batch;
  uint32_t n_ubatch;
  // Defaults to 1; a context meant to hold several sequences must raise it before
  // llama_init_from_model.
  uint32_t n_seq_max;
  uint32_t n_rs_seq;
  uint32_t n_outputs_max;
  uint32_t n_outputs_max_per_seq;
  int32_t n_threads;
  int32_t n_threads_batch;
  int32_t ctx_type;
  int32_t rope_scaling_type;
  int32_t pooling_type;
  int32_t attention_type;
  int32_t flash_attn_type;
  float rope_freq_base;
  float rope_freq_scale;
  float yarn_ext_factor;
  float yarn_attn_factor;
  float yarn_beta_fast;
  float yarn_beta_slow;
  uint32_t yarn_orig_ctx;
  float defrag_thold;
  // Twenty-two 4-byte fields come first, 88 bytes, so on a 64-bit target this pointer needs no
  // padding. With one of them left out, padding would bring it back to 88 and hide the slip from
  // here on.
  bool (*cb_eval)(void* tensor, bool ask, void* user_data);
  void* cb_eval_user_data;
  // A tensor type number for the cached keys, with type_v for the values; the default 1 is F16.
  int32_t type_k;
  int32_t type_v;
  bool (*abort_callback)(void* data);
  void* abort_callback_data;
  // Six flags at bytes 128 to 133 on a 64-bit target, then two bytes of padding before the pointer
  // at 136.
  bool embeddings;
  bool offload_kqv;
  bool no_perf;
  bool op_offload;
  bool swa_full;
  bool kv_unified;
  // Goes with the count in n_samplers; null by default.
  void* samplers;
  size_t n_samplers;
  LlamaContext* ctx_other;
};

// Parallel arrays: index i in each non-null array describes the same token. A batch from
// llama_batch_get_one borrows the caller's token array, which must stay alive through llama_decode
// and must not go to llama_batch_free; that call is the partner of llama_batch_init.
struct LlamaBatch {
  int32_t n_tokens;
  LlamaToken* token;
  float* embd;
  LlamaPos* pos;
  // Entry i is the length of the list that seq_id[i] points to, as one token may belong to several
  // sequences.
  int32_t* n_seq_id;
  LlamaSeqId** seq_id;
  // One flag per token, non-zero where logits are wanted, despite the name. Null in a batch from
  // llama_batch_get_one.
  int8_t* logits;
};

// Holds a single flag but stays a struct, because the runtime's functions take and return it as a
// record.
struct LlamaSamplerChainParams {
  bool no_perf;
};

// Looked up and called once while binding; not kept.
using GgmlBackendLoadAllFromPathFn = void (*)(const char* dir_path);
// Silencing the runtime's log; optional in every library.
using LogSetFn = void (*)(GgmlLogCallback callback, void* user_data);
// The bind-time build check.
using LlamaVersionFn = const char* (*)();

// The library an entry point is taken from.
enum class EngineLibrary { kGgml, kGgmlBase, kLlama };

// Every entry point the binding keeps, in the order it resolves them:
// X(name, library, return type, parameter list).
#define TOVU_LLM_ENTRY_POINTS(X)                                                                   \
  X(llama_backend_init, kLlama, void, ())                                                          \
  X(llama_supports_gpu_offload, kLlama, bool, ())                                                  \
  X(ggml_backend_dev_count, kGgml, size_t, ())                                                     \
  X(ggml_backend_dev_get, kGgml, GgmlBackendDevice*, (size_t index))                               \
  X(ggml_backend_dev_type, kGgmlBase, int32_t, (GgmlBackendDevice * device))                       \
  X(ggml_backend_dev_backend_reg, kGgmlBase, GgmlBackendReg*, (GgmlBackendDevice * device))        \
  X(ggml_backend_reg_name, kGgmlBase, const char*, (GgmlBackendReg * reg))                         \
  X(ggml_backend_dev_description, kGgmlBase, const char*, (GgmlBackendDevice * device))            \
  X(ggml_backend_dev_memory, kGgmlBase, void,                                                      \
    (GgmlBackendDevice * device, size_t * free, size_t * total))                                   \
  X(ggml_backend_load, kGgml, GgmlBackendReg*, (const char* path))                                 \
  X(llama_model_default_params, kLlama, LlamaModelParams, ())                                      \
  X(llama_model_load_from_file, kLlama, LlamaModel*,                                               \
    (const char* path_model, LlamaModelParams params))                                             \
  X(llama_model_free, kLlama, void, (LlamaModel * model))                                          \
  X(llama_context_default_params, kLlama, LlamaContextParams, ())                                  \
  X(llama_init_from_model, kLlama, LlamaContext*, (LlamaModel * model, LlamaContextParams params)) \
  X(llama_free, kLlama, void, (LlamaContext * ctx))                                                \
  X(llama_n_ctx, kLlama, uint32_t, (const LlamaContext* ctx))                                      \
  X(llama_n_ctx_seq, kLlama, uint32_t, (const LlamaContext* ctx))                                  \
  X(llama_model_get_vocab, kLlama, const LlamaVocab*, (const LlamaModel* model))                   \
  X(llama_model_n_embd, kLlama, int32_t, (const LlamaModel* model))                                \
  X(llama_vocab_n_tokens, kLlama, int32_t, (const LlamaVocab* vocab))                              \
  X(llama_get_logits_ith, kLlama, float*, (LlamaContext * ctx, int32_t i))                         \
  X(llama_tokenize, kLlama, int32_t,                                                               \
    (const LlamaVocab* vocab, const char* text, int32_t text_len, LlamaToken* tokens,              \
     int32_t n_tokens_max, bool add_special, bool parse_special))                                  \
  X(llama_token_to_piece, kLlama, int32_t,                                                         \
    (const LlamaVocab* vocab, LlamaToken token, char* buf, int32_t length, int32_t lstrip,         \
     bool special))                                                                                \
  X(llama_vocab_is_eog, kLlama, bool, (const LlamaVocab* vocab, LlamaToken token))                 \
  X(llama_batch_get_one, kLlama, LlamaBatch, (LlamaToken * tokens, int32_t n_tokens))              \
  X(llama_decode, kLlama, int32_t, (LlamaContext * ctx, LlamaBatch batch))                         \
  X(llama_get_memory, kLlama, LlamaMemory*, (const LlamaContext* ctx))                             \
  X(llama_memory_clear, kLlama, void, (LlamaMemory * mem, bool data))                              \
  X(llama_memory_seq_rm, kLlama, bool,                                                             \
    (LlamaMemory * mem, LlamaSeqId seq_id, LlamaPos p0, LlamaPos p1))                              \
  X(llama_memory_seq_cp, kLlama, void,                                                             \
    (LlamaMemory * mem, LlamaSeqId seq_id_src, LlamaSeqId seq_id_dst, LlamaPos p0, LlamaPos p1))   \
  X(llama_memory_seq_keep, kLlama, void, (LlamaMemory * mem, LlamaSeqId seq_id))                   \
  X(llama_memory_seq_pos_min, kLlama, LlamaPos, (LlamaMemory * mem, LlamaSeqId seq_id))            \
  X(llama_batch_init, kLlama, LlamaBatch, (int32_t n_tokens, int32_t embd, int32_t n_seq_max))     \
  X(llama_batch_free, kLlama, void, (LlamaBatch batch))                                            \
  X(llama_sampler_chain_default_params, kLlama, LlamaSamplerChainParams, ())                       \
  X(llama_sampler_chain_init, kLlama, LlamaSampler*, (LlamaSamplerChainParams params))             \
  X(llama_sampler_chain_add, kLlama, void, (LlamaSampler * chain, LlamaSampler * smpl))            \
  X(llama_sampler_init_top_k, kLlama, LlamaSampler*, (int32_t k))                                  \
  X(llama_sampler_init_top_p, kLlama, LlamaSampler*, (float p, size_t min_keep))                   \
  X(llama_sampler_init_temp, kLlama, LlamaSampler*, (float t))                                     \
  X(llama_sampler_init_dist, kLlama, LlamaSampler*, (uint32_t seed))                               \
  X(llama_sampler_init_greedy, kLlama, LlamaSampler*, ())                                          \
  X(llama_sampler_sample, kLlama, LlamaToken,                                                      \
    (LlamaSampler * smpl, LlamaContext * ctx, int32_t idx))                                        \
  X(llama_sampler_free, kLlama, void, (LlamaSampler * smpl))

// The bound entry points, one member per row above.
struct LlmEntryPoints {
// Turns a table row into a member: the row for llama_n_ctx becomes a member of that name, a
// pointer to a function taking const LlamaContext* and returning uint32_t. The parameter list
// brings its own parentheses, so its commas reach the macro as one argument. The library column is
// not needed here.
#define TOVU_LLM_DECLARE_ENTRY(name, library, ret, params) ret(*name) params = nullptr;
  // A new row in the table is enough to add the member here, its signature check in the test and
  // its stub in the test libraries. Members start null, so an entry that was not resolved can be
  // told apart.
  TOVU_LLM_ENTRY_POINTS(TOVU_LLM_DECLARE_ENTRY)
#undef TOVU_LLM_DECLARE_ENTRY
};

}  // namespace tovu::llm
