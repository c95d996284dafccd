/*
 * Tests the key/value cache of one attention layer through its streaming calls. The first test
 * recomputes a whole forward pass in double precision; most others put a hand-made module state
 * under the layer's name, run a call, then check the counters and which slot holds which step's
 * key. Append mode (no context) and circular mode (a context of 8) are covered apart, along with
 * missing or misfitting caches, a failed call and the window views. Caches can be written in
 * place, so old values are copied before a call that may overwrite them.
 */
#include "tts/model/attention.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tensor/views.h"
#include "tts/model/rotary.h"
#include "tts/model/test_weights.h"
#include "tts/model/transformer.h"

namespace tovu::tts::model {
namespace {

using tensor::Shape;
using tensor::Tensor;
using tensor::test::at;
using tensor::test::must;
using tensor::test::random_tensor;

// kWidth must stay kHeads * kHeadDim, because the layer derives its head width as embed_dim /
// num_heads.
constexpr size_t kWidth = 8, kHeads = 2, kHeadDim = 4;

// Builds a whole one-layer transformer and returns its attention, so the name, rotary frequencies
// and projections are set up as in a real model. The context chooses the mode: nullopt appends, a
// number makes the cache circular.
StreamingAttention make_attention(std::optional<size_t> context) {
  tensor::TensorMap tensors;
  test::add_transformer_weights(tensors, "t", {kWidth, 12, 1, false}, 7);
  StreamingTransformer t = must(
      build_streaming_transformer(kWidth, kHeads, 1, false, 12, context, 10000.0f, "t",
                                  push_weight_prefix(root_weight_scope(std::move(tensors)), "t")));
  return t.layers[0].self_attn;
}

template <typename T>
Tensor scalar(T v) {
  return must(tensor::scalar(v));
}

// A module state with caches of `slots` slots holding distinct values.
ModuleState module_with(size_t slots, int64_t l, int64_t head, uint32_t pos = 0) {
  // Only the slots counted by l hold valid steps, but all are filled, so a write to a wrong slot
  // is noticed. The counters are signed here, which lets a case store a negative l.
  ModuleState m;
  m["k_buf"] = random_tensor({1, kHeads, slots, kHeadDim}, 100 + slots);
  m["v_buf"] = random_tensor({1, kHeads, slots, kHeadDim}, 200 + slots);
  m["l"] = scalar<int64_t>(l);
  m["head"] = scalar<int64_t>(head);
  m["pos"] = scalar<uint32_t>(pos);
  return m;
}

// A copy of the values, to compare with after an in-place write.
Tensor snapshot(const Tensor& t) {
  // Goes through a vector because copying a Tensor shares its storage, and the copy would then
  // change along with the cache.
  return must(tensor::from_vector(must(tensor::to_flat_vec<float>(t)), t.shape()));
}

// The rotated keys of x's steps as the layer makes them, [1, H, T, D].
Tensor keys_of(const StreamingAttention& attn, const Tensor& x, uint64_t start) {
  const size_t steps = x.dim(1);
  const Tensor qkv =
      must(tensor::reshape(must(linear_forward(attn.in_proj, x)), {1, steps, 3, kHeads, kHeadDim}));
  const Tensor q = must(tensor::select(qkv, 2, 0)), k = must(tensor::select(qkv, 2, 1));
  // The second of the rotated pair is the keys. Swapping axes 1 and 2 turns [1, T, H, D] into the
  // cache's layout.
  return must(tensor::transpose(must(apply_rotary(attn.rotary_freqs, q, k, start)).second, 1, 2));
}

void expect_slot(const Tensor& cache, size_t slot, const Tensor& steps, size_t step) {
  for (size_t h = 0; h < kHeads; ++h) {
    for (size_t d = 0; d < kHeadDim; ++d) {
      // Values must match exactly, as stored keys are copies. A failed ASSERT leaves only this
      // helper, so the calling test goes on.
      ASSERT_EQ(at(cache, {0, h, slot, d}), at(steps, {0, h, step, d})) << slot << " " << step;
    }
  }
}

AttentionCounters counters_of(const ModelState& state, const StreamingAttention& attn) {
  return read_attention_counters(state.at(attn.name));
}

TEST(StreamingAttention, FirstCallMatchesPlainCausalAttention) {
  const StreamingAttention attn = make_attention(std::nullopt);
  const Tensor x = random_tensor({1, 6, kWidth}, 1);
  ModelState state;
  // Starting at position 3 on an empty state separates the absolute position, which drives the
  // rotation, from the number of cached steps.
  const Tensor y = must(streaming_attention_forward(attn, x, state, 3, 0));

  // q, k, v from the in-projection, turned for positions 3.., attention over
  // the steps so far, out-projection: all in double precision.
  const std::vector<float> f = must(tensor::to_vec1<float>(attn.rotary_freqs));
  const size_t steps = 6;
  // Each step takes 24 doubles, laid out as q, k and v of 8 each, and within each part head by
  // head.
  std::vector<double> qkv(steps * 3 * kWidth, 0.0);
  for (size_t t = 0; t < steps; ++t) {
    for (size_t o = 0; o < 3 * kWidth; ++o) {
      for (size_t i = 0; i < kWidth; ++i) {
        qkv[t * 3 * kWidth + o] += at(attn.in_proj.weight, {o, i}) * at(x, {0, t, i});
      }
    }
    // Parts 0 and 1 are q and k; v is never rotated, as position only affects the attention
    // weights.
    for (size_t part = 0; part < 2; ++part) {
      for (size_t h = 0; h < kHeads; ++h) {
        for (size_t i = 0; i < kHeadDim / 2; ++i) {
          // Neighbouring values form a pair turned by one angle. For t = 1, part = 1, h = 1, i = 1
          // the pair starts at 24 + 8 + 4 + 2 = 38.
          double* pair = &qkv[t * 3 * kWidth + part * kWidth + h * kHeadDim + 2 * i];
          const double angle = (3.0 + t) * f[i], a = pair[0], b = pair[1];
          pair[0] = a * std::cos(angle) - b * std::sin(angle);
          pair[1] = a * std::sin(angle) + b * std::cos(angle);
        }
      }
    }
  }
  std::vector<double> merged(steps * kWidth, 0.0);
  for (size_t t = 0; t < steps; ++t) {
    for (size_t h = 0; h < kHeads; ++h) {
      // Step t has weights for steps 0 to t only, which makes the attention causal.
      std::vector<double> w(t + 1, 0.0);
      double total = 0;
      for (size_t j = 0; j <= t; ++j) {
        for (size_t d = 0; d < kHeadDim; ++d) {
          w[j] += qkv[t * 3 * kWidth + h * kHeadDim + d] *
                  qkv[j * 3 * kWidth + kWidth + h * kHeadDim + d];
        }
        // The dot product is divided by sqrt(4) = 2 before the exponential; dividing by total
        // below completes the softmax.
        w[j] = std::exp(w[j] / std::sqrt(double{kHeadDim}));
        total += w[j];
      }
      for (size_t j = 0; j <= t; ++j) {
        for (size_t d = 0; d < kHeadDim; ++d) {
          merged[t * kWidth + h * kHeadDim + d] +=
              w[j] / total * qkv[j * 3 * kWidth + 2 * kWidth + h * kHeadDim + d];
        }
      }
    }
  }
  for (size_t t = 0; t < steps; ++t) {
    for (size_t o = 0; o < kWidth; ++o) {
      double expected = 0;
      for (size_t i = 0; i < kWidth; ++i) {
        expected += at(attn.out_proj.weight, {o, i}) * merged[t * kWidth + i];
      }
      // The layer works in single precision and this sum in double, so a small tolerance is
      // needed.
      EXPECT_NEAR(at(y, {0, t, o}), expected, 1e-5);
    }
  }

  const AttentionCounters c = counters_of(state, attn);
  // The position counter is start + steps = 3 + 6, while l counts just the 6 stored steps.
  EXPECT_EQ(c.pos, 9u);
  EXPECT_EQ(c.l, 6u);
  EXPECT_EQ(c.head, 0u);
  // A layer without a context starts with 64 slots, and 6 steps fit without growing.
  EXPECT_EQ(state.at(attn.name).at("k_buf").shape(), (Shape{1, kHeads, 64, kHeadDim}));
  const Tensor keys = keys_of(attn, x, 3);
  for (size_t t = 0; t < steps; ++t) expect_slot(state.at(attn.name).at("k_buf"), t, keys, t);
}

TEST(StreamingAttention, AppendCacheGrowsToPowersOfTwoAndWritesInPlace) {
  const StreamingAttention attn = make_attention(std::nullopt);
  // The new capacity is the needed slot count rounded up to a power of two, and only when the
  // steps do not fit: 20 valid + 1 needs 21, giving 32, whereas 20 + 3 in 32 slots stays in place.
  // An l beyond the capacity is capped first, so 40 in 16 slots counts as 16, and 16 + 2 = 18
  // grows to 32.
  const struct {
    const char* what;
    std::optional<ModuleState> before;
    size_t steps;
    uint64_t default_length;
    size_t capacity_after, l_after;
    bool same_storage;
  } cases[] = {
      {"first call of 100 steps", std::nullopt, 100, 0, 128, 100, false},
      {"l 60 of 64, 10 steps", module_with(64, 60, 0), 10, 0, 128, 70, false},
      {"voice state exactly full", module_with(20, 20, 0), 1, 0, 32, 21, false},
      {"voice state with room", module_with(32, 20, 0), 3, 0, 32, 23, true},
      {"stored head ignored", module_with(32, 4, 3), 2, 0, 32, 6, true},
      {"negative l counts as 0", module_with(32, -5, 0), 2, 0, 32, 2, true},
      {"l beyond the capacity counts as it", module_with(16, 40, 0), 2, 0, 32, 18, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelState state;
    Tensor old_k, old_values;
    if (c.before) {
      state[attn.name] = *c.before;
      // This shares storage with the state's cache, so it can tell whether the call wrote in
      // place, but its values may change; the snapshot keeps them.
      old_k = c.before->at("k_buf");
      old_values = snapshot(old_k);
    }
    const uint64_t start = 11;
    const Tensor x = random_tensor({1, c.steps, kWidth}, 3);
    must(streaming_attention_forward(attn, x, state, start, c.default_length));
    const ModuleState& m = state.at(attn.name);
    const AttentionCounters after = read_attention_counters(m);
    EXPECT_EQ(after.l, c.l_after);
    EXPECT_EQ(after.head, 0u);
    EXPECT_EQ(after.pos, start + c.steps);
    const Tensor& k = m.at("k_buf");
    EXPECT_EQ(k.shape(), (Shape{1, kHeads, c.capacity_after, kHeadDim}));
    if (c.before) {
      // Growing moves the cache to new storage; otherwise the same storage must come back.
      EXPECT_EQ(k.same_storage(old_k), c.same_storage);
      // Slots before the new steps keep what was there.
      const size_t valid = c.l_after - c.steps;
      for (size_t s = 0; s < valid; ++s) expect_slot(k, s, old_values, s);
    }
    const Tensor keys = keys_of(attn, x, start);
    // New steps follow the valid ones directly: with 60 valid and 10 new, steps 0 to 9 land in
    // slots 60 to 69.
    for (size_t t = 0; t < c.steps; ++t) expect_slot(k, c.l_after - c.steps + t, keys, t);
  }
}

TEST(StreamingAttention, MissingLengthOrCacheFallsBack) {
  const StreamingAttention attn = make_attention(std::nullopt);
  const Tensor x = random_tensor({1, 2, kWidth}, 4);
  // No "l": the default length stands in.
  ModelState state;
  state[attn.name] = module_with(64, 0, 0);
  state[attn.name].erase("l");
  must(streaming_attention_forward(attn, x, state, 0, 10));
  // The default of 10 earlier steps plus the 2 new ones.
  EXPECT_EQ(counters_of(state, attn).l, 12u);

  // "k_buf" without "v_buf": both restart from zeros, the counters stay.
  state.clear();
  state[attn.name] = module_with(64, 5, 0, 5);
  state[attn.name].erase("v_buf");
  must(streaming_attention_forward(attn, x, state, 5, 0));
  const ModuleState& m = state.at(attn.name);
  // The stored l of 5 still counts, so the new steps go to slots 5 and 6 behind five slots of
  // zeros.
  EXPECT_EQ(counters_of(state, attn).l, 7u);
  EXPECT_EQ(m.at("v_buf").shape(), (Shape{1, kHeads, 64, kHeadDim}));
  const Tensor zeros = must(tensor::zeros({1, kHeads, 1, kHeadDim}));
  for (size_t s = 0; s < 5; ++s) {
    expect_slot(m.at("k_buf"), s, zeros, 0);
    expect_slot(m.at("v_buf"), s, zeros, 0);
  }
}

TEST(StreamingAttention, FailureLeavesTheCachesOutAndTheCountersAlone) {
  const StreamingAttention attn = make_attention(std::nullopt);
  ModelState state;
  state[attn.name] = module_with(8, 3, 0, 3);
  // Three heads instead of two pass the rank check but fail when the new keys are copied in. By
  // then both buffers have been taken out of the module, and the counters are written only at the
  // end of a successful call.
  state[attn.name]["k_buf"] = random_tensor({1, kHeads + 1, 8, kHeadDim}, 5);  // wrong heads
  EXPECT_FALSE(
      streaming_attention_forward(attn, random_tensor({1, 1, kWidth}, 6), state, 3, 0).ok());
  const ModuleState& m = state.at(attn.name);
  EXPECT_FALSE(m.contains("k_buf"));
  EXPECT_FALSE(m.contains("v_buf"));
  EXPECT_EQ(read_attention_counters(m).pos, 3u);
  EXPECT_EQ(read_attention_counters(m).l, 3u);
  // A rank 2 input is refused before the state is touched.
  EXPECT_FALSE(streaming_attention_forward(attn, random_tensor({1, kWidth}, 6), state, 3, 0).ok());
  // Then the next call starts that layer from zero caches.
  must(streaming_attention_forward(attn, random_tensor({1, 1, kWidth}, 6), state, 3, 0));
  // The 64 slots show that a new cache was made, not the earlier one of 8 slots.
  EXPECT_EQ(state.at(attn.name).at("k_buf").shape(), (Shape{1, kHeads, 64, kHeadDim}));
}

TEST(StreamingAttention, CircularBufferDropsTheOldestEntries) {
  const StreamingAttention attn = make_attention(8);
  struct Written {
    size_t slot, step;
  };
  // New steps start at slot (head + l) % 8 and wrap. With head 3 and l 4 they take slots 7, 0 and
  // 1, and nothing is dropped. With head 2 and l 7, three steps make 10, so the 2 oldest go: head
  // moves to 4, 5 steps remain, and writing starts at (4 + 5) % 8 = 1.
  const struct {
    int64_t head, l;
    size_t steps;
    std::vector<Written> written;
    uint64_t head_after, l_after;
  } cases[] = {
      {0, 0, 3, {{0, 0}, {1, 1}, {2, 2}}, 0, 3},
      {0, 3, 1, {{3, 0}}, 0, 4},
      {3, 4, 3, {{7, 0}, {0, 1}, {1, 2}}, 3, 7},
      {2, 7, 3, {{1, 0}, {2, 1}, {3, 2}}, 4, 8},
      {4, 8, 1, {{4, 0}}, 5, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "head " << c.head << ", l " << c.l << ", " << c.steps);
    ModelState state;
    state[attn.name] = module_with(8, c.l, c.head);
    const Tensor old_k = state[attn.name].at("k_buf");
    const Tensor old_values = snapshot(old_k);
    const Tensor x = random_tensor({1, c.steps, kWidth}, 8);
    must(streaming_attention_forward(attn, x, state, 20, 0));
    const AttentionCounters after = counters_of(state, attn);
    EXPECT_EQ(after.head, c.head_after);
    EXPECT_EQ(after.l, c.l_after);
    EXPECT_EQ(after.pos, 20 + c.steps);
    const Tensor& k = state.at(attn.name).at("k_buf");
    // A buffer that already has the context's size is reused, never replaced.
    EXPECT_TRUE(k.same_storage(old_k));
    const Tensor keys = keys_of(attn, x, 20);
    for (size_t s = 0; s < 8; ++s) {
      bool written = false;
      for (const Written& w : c.written) {
        if (w.slot == s) {
          expect_slot(k, s, keys, w.step);
          written = true;
        }
      }
      // Slots outside the written list must keep their old values, including those whose steps no
      // longer count as valid.
      if (!written) expect_slot(k, s, old_values, s);
    }
  }
}

TEST(StreamingAttention, CircularBufferFitsItsCapacityAndKeepsTheLastSteps) {
  const StreamingAttention attn = make_attention(8);
  // A call of at least the context leaves exactly its last 8 steps.
  ModelState state;
  // The old head and l have no effect on what is stored, since 9 new steps replace all 8 slots and
  // head restarts at 0.
  state[attn.name] = module_with(8, 5, 6);
  const Tensor x = random_tensor({1, 9, kWidth}, 9);
  must(streaming_attention_forward(attn, x, state, 0, 0));
  EXPECT_EQ(counters_of(state, attn).head, 0u);
  EXPECT_EQ(counters_of(state, attn).l, 8u);
  const Tensor keys = keys_of(attn, x, 0);
  // Step 0 is the one left out, so slot s holds step s + 1.
  for (size_t s = 0; s < 8; ++s) expect_slot(state.at(attn.name).at("k_buf"), s, keys, s + 1);

  // 12 slots for a context of 8: cut to the first 8, l capped, head from 0.
  state.clear();
  state[attn.name] = module_with(12, 10, 5);
  const Tensor old_k = state[attn.name].at("k_buf");
  const Tensor one = random_tensor({1, 1, kWidth}, 10);
  must(streaming_attention_forward(attn, one, state, 0, 0));
  const Tensor& k = state.at(attn.name).at("k_buf");
  EXPECT_EQ(k.shape(), (Shape{1, kHeads, 8, kHeadDim}));
  EXPECT_FALSE(k.same_storage(old_k));
  // After the cut, 8 valid steps start at slot 0. One more drops the oldest, moving head to 1 and
  // putting the new step in slot (1 + 7) % 8 = 0.
  EXPECT_EQ(counters_of(state, attn).head, 1u);
  EXPECT_EQ(counters_of(state, attn).l, 8u);
  expect_slot(k, 0, keys_of(attn, one, 0), 0);
  // No snapshot is needed: the cut copied the kept slots to new storage, so old_k was not written.
  for (size_t s = 1; s < 8; ++s) expect_slot(k, s, old_k, s);

  // Fewer slots than the context: padded with zero slots.
  state.clear();
  state[attn.name] = module_with(4, 4, 2);
  must(streaming_attention_forward(attn, one, state, 0, 0));
  EXPECT_EQ(state.at(attn.name).at("k_buf").shape(), (Shape{1, kHeads, 8, kHeadDim}));
  // The 4 old steps plus the new one; resizing also resets the stored head of 2 to 0.
  EXPECT_EQ(counters_of(state, attn).l, 5u);
  EXPECT_EQ(counters_of(state, attn).head, 0u);

  // A first call makes caches of the context's size; pos keeps its low 32 bits.
  state.clear();
  // The call starts at 2^32 - 1 and takes 2 steps, so the position reaches 2^32 + 1, of which the
  // low 32 bits are 1.
  must(streaming_attention_forward(attn, random_tensor({1, 2, kWidth}, 11), state,
                                   (uint64_t{1} << 32) - 1, 0));
  EXPECT_EQ(state.at(attn.name).at("k_buf").shape(), (Shape{1, kHeads, 8, kHeadDim}));
  EXPECT_EQ(counters_of(state, attn).pos, 1u);
}

TEST(StreamingAttention, CircularWindowViews) {
  const Tensor cache = random_tensor({1, 1, 8, 2}, 1);
  // A start past the end wraps: 13 % 8 = 5, giving slots 5 to 7 and then slot 0. A count above 8
  // is capped, so 20 from slot 6 gives 2 + 6 slots.
  const struct {
    size_t start, count;
    std::vector<std::pair<size_t, size_t>> pieces;  // first slot, length
  } cases[] = {
      {0, 0, {}},
      {3, 4, {{3, 4}}},
      {13, 4, {{5, 3}, {0, 1}}},
      {6, 20, {{6, 2}, {0, 6}}},
  };
  for (const auto& c : cases) {
    const std::vector<Tensor> views = must(read_circular_window(cache, c.start, c.count));
    ASSERT_EQ(views.size(), c.pieces.size());
    for (size_t i = 0; i < views.size(); ++i) {
      // The pieces are views, not copies, which is why the layer must attend before it overwrites
      // slots.
      EXPECT_TRUE(views[i].same_storage(cache));
      EXPECT_EQ(views[i].dim(2), c.pieces[i].second);
      EXPECT_EQ(at(views[i], {0, 0, 0, 0}), at(cache, {0, 0, c.pieces[i].first, 0}));
    }
  }
  // A cache without slots gives no pieces; that case returns before the start is taken modulo the
  // slot count, which would divide by zero.
  EXPECT_TRUE(must(read_circular_window(must(tensor::zeros({1, 1, 0, 2})), 3, 4)).empty());
}

}  // namespace
}  // namespace tovu::tts::model
