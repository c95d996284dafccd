#include "tts/model/attention.h"

#include <bit>
#include <cmath>
#include <optional>

#include "tensor/inplace.h"
#include "tensor/thread_pool.h"
#include "tensor/views.h"
#include "tts/model/rotary.h"
#include "tts/model/sdpa.h"

namespace tovu::tts::model {
namespace {

using tensor::Tensor;

// Caches of a layer without a context start with this many slots.
constexpr size_t kInitialAppendSlots = 64;

tensor::TensorResult<Tensor> empty_cache(size_t batch, size_t heads, size_t slots, size_t width) {
  return tensor::zeros({batch, heads, slots, width});
}

// A new dense tensor holding a copy of the elements, never sharing storage.
tensor::TensorResult<Tensor> owned_copy(const Tensor& t) {
  TOVU_ASSIGN(Tensor out, Tensor::uninitialized(t.dtype(), t.shape()));
  TOVU_TRY(tensor::copy_into(out, t));
  return out;
}

// The cache with `extra` zero slots appended along its slot axis.
tensor::TensorResult<Tensor> append_slots(const Tensor& cache, size_t extra) {
  TOVU_ASSIGN(Tensor zeros, empty_cache(cache.dim(0), cache.dim(1), extra, cache.dim(3)));
  return tensor::cat({cache, zeros}, 2);
}

// Storage for a private cache of `slots` slots. The slots past those copied
// in are left as they come: append mode writes a slot before it ever reads
// it. (Zeroing them measured a third of preparing a chunk's text with the deep
// model, whose 24 layers' caches all grow then.)
tensor::TensorResult<Tensor> grown_storage(const Tensor& cache, size_t slots) {
  return Tensor::uninitialized(cache.dtype(), {cache.dim(0), cache.dim(1), slots, cache.dim(3)});
}

// Writes steps [from, from + count) of `steps` into slots [slot, slot + count).
tensor::TensorStatus write_slots(const Tensor& cache, size_t slot, const Tensor& steps, size_t from,
                                 size_t count) {
  TOVU_ASSIGN(Tensor dst, tensor::narrow(cache, 2, slot, count));
  TOVU_ASSIGN(Tensor src, tensor::narrow(steps, 2, from, count));
  return tensor::copy_into(dst, src);
}

struct Caches {
  Tensor k;
  Tensor v;
};

struct Step {
  const Tensor* q;  // [B, H, T, D], rotated; none when nobody reads the output
  const Tensor& k;  // [B, H, T, D], rotated
  const Tensor& v;  // [B, H, T, D]
  double scale;
};

// Grows the caches to a power of two when the new steps do not fit, writes
// them after the valid slots, and attends over every valid slot (given
// queries).
tensor::TensorResult<Tensor> append_mode(Caches& caches, uint64_t& l, const Step& s) {
  const size_t steps = s.k.dim(2);
  size_t capacity = caches.k.dim(2);
  const size_t valid = std::min<uint64_t>(l, capacity);
  const size_t need = valid + steps;
  if (need > capacity) {
    const size_t grown = need < 2 ? 1 : std::bit_ceil(need);
    TOVU_ASSIGN(Tensor k, grown_storage(caches.k, grown));
    TOVU_ASSIGN(Tensor v, grown_storage(caches.v, grown));
    // A chunk's text grows every layer's caches, copies of the voice's read
    // from memory: the two copies side by side. The storage comes from this
    // thread: a worker's own heap gave its pages back between chunks, and
    // every chunk's text faulted them in again (thousands of page faults a
    // chunk with the deep model).
    std::optional<tensor::TensorStatus> copied[2];
    tensor::parallel_for(2, [&](size_t i) {
      copied[i] =
          i == 0 ? write_slots(k, 0, caches.k, 0, valid) : write_slots(v, 0, caches.v, 0, valid);
    });
    for (auto& status : copied) TOVU_TRY(*status);
    caches.k = std::move(k);
    caches.v = std::move(v);
  }
  TOVU_TRY(write_slots(caches.k, valid, s.k, 0, steps));
  TOVU_TRY(write_slots(caches.v, valid, s.v, 0, steps));
  l = need;
  if (!s.q) return Tensor{};
  TOVU_ASSIGN(Tensor keys, tensor::narrow(caches.k, 2, 0, need));
  TOVU_ASSIGN(Tensor values, tensor::narrow(caches.v, 2, 0, need));
  return scaled_dot_product_attention(*s.q, keys, values, s.scale, std::nullopt);
}

// Attends over the cached window and the new steps (given queries), then
// writes the new steps into the circular buffer, dropping the oldest entries
// beyond the context.
tensor::TensorResult<Tensor> circular_mode(Caches& caches, uint64_t& l, uint64_t& head,
                                           size_t context, const Step& s) {
  const size_t steps = s.k.dim(2);
  const size_t capacity = caches.k.dim(2);
  size_t valid = std::min<uint64_t>(l, capacity);
  size_t first = capacity == 0 ? 0 : head % capacity;
  if (capacity != context) {
    for (Tensor* cache : {&caches.k, &caches.v}) {
      if (context < capacity) {
        TOVU_ASSIGN(Tensor kept, tensor::narrow(*cache, 2, 0, context));
        TOVU_ASSIGN(*cache, owned_copy(kept));
      } else {
        TOVU_ASSIGN(*cache, append_slots(*cache, context - capacity));
      }
    }
    valid = std::min(valid, context);
    first = 0;
  }
  Tensor out;
  if (s.q) {
    TOVU_ASSIGN(std::vector<Tensor> key_pieces, read_circular_window(caches.k, first, valid));
    TOVU_ASSIGN(std::vector<Tensor> value_pieces, read_circular_window(caches.v, first, valid));
    key_pieces.push_back(s.k);
    value_pieces.push_back(s.v);
    if (key_pieces.size() == 1) {
      TOVU_ASSIGN(out, scaled_dot_product_attention(*s.q, s.k, s.v, s.scale, context));
    } else {
      TOVU_ASSIGN(out, scaled_dot_product_attention_pieces(*s.q, key_pieces, value_pieces, s.scale,
                                                           context));
    }
  }
  // The kernel has read the window's views; only now may their slots change.
  if (steps >= context) {
    TOVU_ASSIGN(Tensor last_k, tensor::narrow(s.k, 2, steps - context, context));
    TOVU_ASSIGN(Tensor last_v, tensor::narrow(s.v, 2, steps - context, context));
    TOVU_ASSIGN(caches.k, owned_copy(last_k));
    TOVU_ASSIGN(caches.v, owned_copy(last_v));
    head = 0;
    l = context;
    return out;
  }
  if (valid + steps > context) {
    const size_t dropped = valid + steps - context;
    first = (first + dropped) % context;
    valid -= dropped;
  }
  const size_t slot = (first + valid) % context;
  const size_t before_wrap = std::min(context - slot, steps);
  TOVU_TRY(write_slots(caches.k, slot, s.k, 0, before_wrap));
  TOVU_TRY(write_slots(caches.v, slot, s.v, 0, before_wrap));
  if (steps > before_wrap) {
    TOVU_TRY(write_slots(caches.k, 0, s.k, before_wrap, steps - before_wrap));
    TOVU_TRY(write_slots(caches.v, 0, s.v, before_wrap, steps - before_wrap));
  }
  head = first;
  l = valid + steps;
  return out;
}

// Rotates the new steps, stores their keys and values in the layer's caches
// and advances its counters; with queries [B, T, H, D] also attends, giving
// [B, H, T, D].
tensor::TensorResult<Tensor> step_caches(const StreamingAttention& attn, const Tensor* q_raw,
                                         const Tensor& k_raw, const Tensor& v_raw,
                                         ModelState& state, uint64_t start,
                                         uint64_t default_length) {
  const size_t batch = k_raw.dim(0), steps = k_raw.dim(1);
  const size_t heads = attn.num_heads, width = attn.head_dim();
  const size_t first_slots = attn.context.value_or(kInitialAppendSlots);

  auto found = state.find(attn.name);
  if (found == state.end()) {
    ModuleState fresh;
    TOVU_ASSIGN(Tensor k, empty_cache(batch, heads, first_slots, width));
    TOVU_ASSIGN(Tensor v, empty_cache(batch, heads, first_slots, width));
    insert_state_tensor(fresh, "k_buf", std::move(k));
    insert_state_tensor(fresh, "v_buf", std::move(v));
    TOVU_TRY(write_attention_counters(fresh, {}));
    insert_module_state(state, attn.name, std::move(fresh));
    found = state.find(attn.name);
  }
  ModuleState& module = found->second;
  const AttentionCounters counters = read_attention_counters(module);
  uint64_t l = module.contains("l") ? counters.l : default_length;
  uint64_t head = counters.head;

  // Without queries the keys stand in for them: rotating them costs less
  // than the projection the queries would need.
  TOVU_ASSIGN(auto rotated, apply_rotary(attn.rotary_freqs, q_raw ? *q_raw : k_raw, k_raw, start));
  TOVU_ASSIGN(const Tensor k, tensor::transpose(rotated.second, 1, 2));
  TOVU_ASSIGN(const Tensor v, tensor::transpose(v_raw, 1, 2));
  std::optional<Tensor> q;
  if (q_raw) {
    TOVU_ASSIGN(q, tensor::transpose(rotated.first, 1, 2));
  }

  std::optional<Tensor> k_buf = take_state_tensor(module, "k_buf");
  std::optional<Tensor> v_buf = take_state_tensor(module, "v_buf");
  Caches caches;
  if (k_buf && v_buf) {
    caches = {std::move(*k_buf), std::move(*v_buf)};
    TOVU_TRY(tensor::expect_rank(caches.k, 4, "attention cache"));
    TOVU_TRY(tensor::expect_rank(caches.v, 4, "attention cache"));
  } else {
    TOVU_ASSIGN(caches.k, empty_cache(batch, heads, first_slots, width));
    TOVU_ASSIGN(caches.v, empty_cache(batch, heads, first_slots, width));
  }

  const Step s{q ? &*q : nullptr, k, v, 1.0 / std::sqrt(static_cast<double>(width))};
  Tensor out;
  if (attn.context) {
    TOVU_ASSIGN(out, circular_mode(caches, l, head, *attn.context, s));
  } else {
    TOVU_ASSIGN(out, append_mode(caches, l, s));
    head = 0;
  }
  insert_state_tensor(module, "k_buf", std::move(caches.k));
  insert_state_tensor(module, "v_buf", std::move(caches.v));
  TOVU_TRY(write_attention_counters(module, {start + steps, l, head}));
  return out;
}

}  // namespace

tensor::TensorResult<std::vector<Tensor>> read_circular_window(const Tensor& cache, size_t start,
                                                               size_t count) {
  TOVU_TRY(tensor::expect_rank(cache, 4, "attention cache"));
  const size_t slots = cache.dim(2);
  if (slots == 0 || count == 0) return std::vector<Tensor>{};
  start %= slots;
  const size_t m = std::min(slots, count);
  if (slots - start >= m) {
    TOVU_ASSIGN(Tensor only, tensor::narrow(cache, 2, start, m));
    return std::vector<Tensor>{only};
  }
  TOVU_ASSIGN(Tensor tail, tensor::narrow(cache, 2, start, slots - start));
  TOVU_ASSIGN(Tensor wrapped, tensor::narrow(cache, 2, 0, m - (slots - start)));
  return std::vector<Tensor>{tail, wrapped};
}

tensor::TensorResult<Tensor> streaming_attention_forward(const StreamingAttention& attn,
                                                         const Tensor& x, ModelState& state,
                                                         uint64_t start, uint64_t default_length) {
  TOVU_TRY(tensor::expect_rank(x, 3, "attention"));
  TOVU_ASSIGN(const Tensor qkv, linear_forward(attn.in_proj, x));
  TOVU_ASSIGN(const Tensor merged, attend_projected(attn, qkv, state, start, default_length));
  return linear_forward(attn.out_proj, merged);
}

tensor::TensorStatus store_keys_values(const StreamingAttention& attn, const Tensor& x,
                                       ModelState& state, uint64_t start, uint64_t default_length) {
  TOVU_TRY(tensor::expect_rank(x, 3, "attention"));
  const size_t batch = x.dim(0), steps = x.dim(1), embed = attn.embed_dim;
  // The rows after the queries' project the keys and values.
  Linear kv_proj{};
  TOVU_ASSIGN(kv_proj.weight, tensor::narrow(attn.in_proj.weight, 0, embed, 2 * embed));
  if (attn.in_proj.bias) {
    TOVU_ASSIGN(kv_proj.bias, tensor::narrow(*attn.in_proj.bias, 0, embed, 2 * embed));
  }
  TOVU_ASSIGN(const Tensor projected, linear_forward(kv_proj, x));
  TOVU_ASSIGN(const Tensor kv,
              tensor::reshape(projected, {batch, steps, 2, attn.num_heads, attn.head_dim()}));
  TOVU_ASSIGN(const Tensor k_raw, tensor::select(kv, 2, 0));
  TOVU_ASSIGN(const Tensor v_raw, tensor::select(kv, 2, 1));
  TOVU_TRY(step_caches(attn, nullptr, k_raw, v_raw, state, start, default_length));
  return {};
}

tensor::TensorResult<Tensor> attend_projected(const StreamingAttention& attn,
                                              const Tensor& projected, ModelState& state,
                                              uint64_t start, uint64_t default_length) {
  TOVU_TRY(tensor::expect_rank(projected, 3, "attention"));
  const size_t batch = projected.dim(0), steps = projected.dim(1);
  TOVU_ASSIGN(const Tensor qkv,
              tensor::reshape(projected, {batch, steps, 3, attn.num_heads, attn.head_dim()}));
  TOVU_ASSIGN(const Tensor q_raw, tensor::select(qkv, 2, 0));
  TOVU_ASSIGN(const Tensor k_raw, tensor::select(qkv, 2, 1));
  TOVU_ASSIGN(const Tensor v_raw, tensor::select(qkv, 2, 2));
  TOVU_ASSIGN(const Tensor out,
              step_caches(attn, &q_raw, k_raw, v_raw, state, start, default_length));
  TOVU_ASSIGN(const Tensor merged, tensor::transpose(out, 1, 2));
  return tensor::reshape(merged, {batch, steps, attn.embed_dim});
}

}  // namespace tovu::tts::model
