#pragma once

// The kernels' loops, written once over a layer of vector operations and
// compiled once per instruction-set level: each kernels_<level>.cpp defines
// its layer and includes this file inside its target region. Everything here
// has internal linkage, so the copies of different levels never mix. Every
// header included here is included by those files above their target region
// as well, so that no inline function of a header is compiled for a level
// that other code then links to.
//
// A product layer L provides:
//   kTileInputs, kTileRows: the register tile, inputs by weight rows;
//   Block: 32 values, lane l holding element 32 i + l of a row;
//   zero(); load(const float*), store(float*, block): 32 floats as they lie;
//   load_f16 / load_bf16(const uint16_t*): the next 32 values, widened
//   exactly; load_part, load_f16_part,
//   load_bf16_part(p, count): the first count (< 32) values, zeros after;
//   fma(acc, w, x): acc = w * x + acc lane by lane, rounded once;
//   total(acc): the sum of the 32 lanes in the order kernels.h gives;
// and for the outer form:
//   kOuterRows, kOuterGroups: the register tile, rows by groups of lanes;
//   Lanes: kLanes values; lanes_zero(), lanes_load(p), lanes_load_part(p,
//   count) (zeros past count), lanes_broadcast(v), lanes_fma(w, x, acc),
//   lanes_add(a, b), lanes_store(p, v, count) (the first count lanes);
// and for the chain form, kChainSums: the sums a register tile holds.
#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include "tensor/kernels.h"

namespace tovu::tensor::kernels {
namespace {

// A product's weight rows are taken in chunks of about this many bytes, so
// that a chunk stays in the core's second-level cache while every tile of
// inputs passes over it.
constexpr size_t kChunkBytes = 128 * 1024;

// Products of many inputs take rows longer than this many elements a span at
// a time: three inputs' spans and four rows' of 16-bit weights then fit the
// first-level cache. 20 inputs by rows of 4096 ran at 106-112 GFLOP/s on one
// thread in whole rows, 117-119 in spans of 1024 and 123-128 in spans of 2048
// (rows of 1024: 134); a chunk's text 5-6% faster on one thread, up to 5% on
// two. A chunk of such rows holds at most kSpanChunkRows of them.
constexpr size_t kSpanElements = 2048;
constexpr size_t kSpanChunkRows = kChunkBytes / (kSpanElements * 2);

// A product that streams its weights asks for them this far ahead, with the
// non-temporal hint: the weights then pass through the first-level cache
// without pushing out the inputs, which every row reads again. With the
// inputs of two long rows (2 x 3584 floats) that doubled the rate (11 to 21
// GB/s on one thread); a whole frame ran 8-12% faster. Nearer than 4 KB
// measured slower than the hardware prefetcher alone.
constexpr size_t kStreamAheadBytes = 8 * 1024;

template <DType D>
using Stored = std::conditional_t<D == DType::F32, float, uint16_t>;

template <typename L, DType D>
typename L::Block load_weights(const Stored<D>* p) {
  if constexpr (D == DType::F32) return L::load(p);
  if constexpr (D == DType::F16) return L::load_f16(p);
  if constexpr (D == DType::BF16) return L::load_bf16(p);
}

template <typename L, DType D>
typename L::Block load_weights_part(const Stored<D>* p, size_t count) {
  if constexpr (D == DType::F32) return L::load_part(p, count);
  if constexpr (D == DType::F16) return L::load_f16_part(p, count);
  if constexpr (D == DType::BF16) return L::load_bf16_part(p, count);
}

// Elements [begin, end) of the rows. A span short of the rows' end leaves the
// tile's partial sums in `saved` (input j's with row r at saved + (j * ld +
// r) * 32) and one after the rows' start picks them up there, so that the
// sums go on in the same order as over the whole rows. At each step of 32
// elements the tile asks for the next `ahead_lines` cache lines from address
// `ahead` on (none when it is 0): the rows of the next chunk.
struct Span {
  size_t begin, end;
  float* saved;
  size_t ld;
  uintptr_t ahead = 0;
  size_t ahead_lines = 0;
};

// The products of weight rows [w0, w0 + Rows) with inputs [x0, x0 +
// Inputs): each block of the inputs is loaded once for all the tile's weight
// rows, and each weight block once for all its inputs.
// With Stream, the one weight row's lines kStreamAheadBytes ahead are asked
// for as it goes (the rows of a streamed product follow one another).
template <typename L, DType D, size_t Inputs, size_t Rows, bool Stream>
void tile(const Matvec& m, size_t w0, size_t x0, const Span& s) {
  using Block = typename L::Block;
  const size_t k = s.end;
  const Stored<D>* w[Rows];
  const float* x[Inputs];
  Block acc[Inputs][Rows];
#pragma GCC unroll 8
  for (size_t r = 0; r < Rows; ++r) w[r] = static_cast<const Stored<D>*>(m.w) + (w0 + r) * m.ld;
#pragma GCC unroll 8
  for (size_t j = 0; j < Inputs; ++j) {
    x[j] = m.x + (x0 + j) * m.k;
#pragma GCC unroll 8
    for (size_t r = 0; r < Rows; ++r) {
      acc[j][r] = s.begin == 0 ? L::zero() : L::load(s.saved + (j * s.ld + r) * 32);
    }
  }
  auto step = [&](auto load_x, auto load_w) {
    Block xb[Inputs];
#pragma GCC unroll 8
    for (size_t j = 0; j < Inputs; ++j) xb[j] = load_x(x[j]);
#pragma GCC unroll 8
    for (size_t r = 0; r < Rows; ++r) {
      const Block wb = load_w(w[r]);
#pragma GCC unroll 8
      for (size_t j = 0; j < Inputs; ++j) L::fma(acc[j][r], wb, xb[j]);
    }
  };
  size_t i = s.begin;
  for (; i + 32 <= k; i += 32) {
    if constexpr (!Stream) {
      // Addresses, never read: past the weights' end they ask for nothing used.
      const uintptr_t line = s.ahead + (i - s.begin) / 32 * s.ahead_lines * 64;
      for (size_t q = 0; s.ahead && q < s.ahead_lines; ++q) {
        __builtin_prefetch(reinterpret_cast<const void*>(line + q * 64), 0, 3);
      }
    }
    if constexpr (Stream) {
      // An address, never read: past the weights' end it asks for nothing used.
      const uintptr_t ahead = reinterpret_cast<uintptr_t>(w[0] + i) + kStreamAheadBytes;
#pragma GCC unroll 2
      for (size_t b = 0; b < 32 * sizeof(Stored<D>); b += 64) {
        __builtin_prefetch(reinterpret_cast<const void*>(ahead + b), 0, 0);
      }
    }
    step([i](const float* row) { return L::load(row + i); },
         [i](const Stored<D>* row) { return load_weights<L, D>(row + i); });
  }
  if (i < k) {
    const size_t rest = k - i;
    step([i, rest](const float* row) { return L::load_part(row + i, rest); },
         [i, rest](const Stored<D>* row) { return load_weights_part<L, D>(row + i, rest); });
  }
  if (s.end < m.k) {
#pragma GCC unroll 8
    for (size_t j = 0; j < Inputs; ++j) {
#pragma GCC unroll 8
      for (size_t r = 0; r < Rows; ++r) L::store(s.saved + (j * s.ld + r) * 32, acc[j][r]);
    }
    return;
  }
#pragma GCC unroll 8
  for (size_t j = 0; j < Inputs; ++j) {
    float* y = m.y + (x0 + j) * m.y_ld + w0;
#pragma GCC unroll 8
    for (size_t r = 0; r < Rows; ++r) {
      const float sum = L::total(acc[j][r]);
      y[r] = m.bias ? sum + m.bias[w0 + r] : sum;
    }
  }
}

using TileFn = void (*)(const Matvec& m, size_t w0, size_t x0, const Span& s);

// Every tile shape up to Inputs by Rows, for the edges of a product.
template <typename L, DType D, size_t Rows, bool Stream>
struct Tiles {
  static constexpr size_t kInputs = L::kTileInputs, kRows = Rows;

  template <size_t... I>
  static constexpr std::array<TileFn, sizeof...(I)> make(std::index_sequence<I...>) {
    return {tile<L, D, I / kRows + 1, I % kRows + 1, Stream>...};
  }
  static constexpr std::array<TileFn, kInputs* kRows> table =
      make(std::make_index_sequence<kInputs * kRows>());

  static TileFn of(size_t inputs, size_t rows) { return table[(inputs - 1) * kRows + rows - 1]; }
};

// Reads one byte of every cache line of weight rows [begin, end), front to
// back: one sequential stream, which the hardware prefetcher follows, so that
// the rows are in the second-level cache before the tiles pass over them. The
// tiles' first pass, four interleaved rows at a time, is slow to bring them:
// 20 inputs by rows of 1024 ran at about 125 GFLOP/s on one thread with the
// weights in memory and 175 with them in the second-level cache; read ahead
// like this, at 134 (a chunk's text 3-7% faster on two threads). A first pass
// that streams one row at a time gained nothing. Of dense rows only a piece's
// first chunk is read so: the tiles over a chunk ask for the next one's lines
// as they go (product below).
template <DType D>
void read_rows_ahead(const Matvec& m, size_t begin, size_t end) {
  const auto* base = static_cast<const unsigned char*>(m.w);
  const size_t row_bytes = m.k * sizeof(Stored<D>), stride = m.ld * sizeof(Stored<D>);
  unsigned sink = 0;
  for (size_t r = begin; r < end; ++r) {
    const unsigned char* row = base + r * stride;
    for (size_t b = 0; b < row_bytes; b += 64) {
      sink += *reinterpret_cast<const volatile unsigned char*>(row + b);
    }
  }
  asm volatile("" : : "r"(sink));
}

// Weight rows [w_begin, w_end) for inputs [x_begin, x_end): for each chunk of
// weight rows, each tile of inputs passes over all of it, so that both stay
// in the caches while they are used. A product that streams its weights from
// memory takes one weight row at a time: its reads stay one sequential
// stream, which the hardware prefetcher follows best (two rows at a time
// measured 1.5-2 times slower).
template <typename L, DType D, bool Stream>
void product(const Matvec& m, size_t w_begin, size_t w_end, size_t x_begin, size_t x_end) {
  using T = Tiles<L, D, Stream ? 1 : L::kTileRows, Stream>;
  const size_t row_bytes = std::max<size_t>(m.k * sizeof(Stored<D>), 1);
  const size_t chunk = std::max<size_t>(kChunkBytes / row_bytes / T::kRows, 1) * T::kRows;
  // With more than one pass of tiles over a chunk, its rows are read ahead.
  const bool read_ahead = !Stream && x_end - x_begin > T::kInputs;
  // Long rows are taken a span at a time: each tile of inputs passes over
  // the chunk's rows one span after the other, so that its inputs' span stays
  // in the first-level cache while every row reads it.
  const size_t span = Stream || m.k <= kSpanElements ? m.k : kSpanElements;
  alignas(64) float saved[Stream ? 1 : L::kTileInputs * kSpanChunkRows * 32];
  // Dense rows make each chunk one run of memory. The tiles over a chunk then
  // ask for the next chunk's lines, spread evenly over their steps, so that
  // the next chunk arrives while they compute instead of being read on its
  // own after them (a chunk's text 1-8% faster on two threads, 5-6% on one).
  // Whole chunks asked for at once, or a few dozen lines before each tile,
  // stalled on the outstanding misses instead. Rows shorter than a step give
  // the tiles no step to ask in.
  const bool ask_ahead = read_ahead && m.ld == m.k && m.k >= 32;
  const uintptr_t base = reinterpret_cast<uintptr_t>(m.w);
  if (Stream && m.ld == m.k) {
    // The tiles ask for the lines kStreamAheadBytes ahead of those they read.
    // A call's first lines are asked for at once, before them, instead of
    // being left to the hardware prefetcher; each call starts there (a
    // product, each step of a share of one, each head's keys). Products alone
    // on two threads 1-4% faster, a deep model's frame 2%, alternated in one
    // process.
    const uintptr_t first = base + w_begin * row_bytes;
    const size_t bytes = std::min(kStreamAheadBytes, (w_end - w_begin) * row_bytes);
    for (size_t b = 0; b < bytes; b += 64) {
      __builtin_prefetch(reinterpret_cast<const void*>(first + b), 0, 0);
    }
  }
  const size_t passes = (x_end - x_begin + T::kInputs - 1) / T::kInputs;
  for (size_t c = w_begin; c < w_end; c += chunk) {
    const size_t c_end = std::min(w_end, c + chunk);
    if (read_ahead && (!ask_ahead || c == w_begin)) read_rows_ahead<D>(m, c, c_end);
    // The next chunk's bytes [ahead, ahead_end), and the lines each step of
    // 32 elements asks for so that this chunk's passes cover them.
    size_t ahead = c_end * row_bytes;
    const size_t ahead_end = ask_ahead ? std::min(w_end, c_end + chunk) * row_bytes : ahead;
    const size_t steps =
        std::max<size_t>(passes * ((c_end - c + T::kRows - 1) / T::kRows) * (m.k / 32), 1);
    const size_t lines_per_step = (ahead_end - ahead + 64 * steps - 1) / (64 * steps);
    for (size_t x = x_begin; x < x_end; x += T::kInputs) {
      const size_t inputs = std::min(T::kInputs, x_end - x);
      const TileFn full = T::of(inputs, T::kRows);
      for (size_t i = 0;; i += span) {
        auto at = [&](size_t w) {
          Span s{i, std::min(m.k, i + span), saved + (w - c) * 32, c_end - c};
          if (ahead < ahead_end) {
            s.ahead = base + ahead;
            s.ahead_lines = lines_per_step;
            ahead += (s.end - s.begin) / 32 * lines_per_step * 64;
          }
          return s;
        };
        size_t w = c;
        for (; w + T::kRows <= c_end; w += T::kRows) full(m, w, x, at(w));
        if (w < c_end) T::of(inputs, c_end - w)(m, w, x, at(w));
        if (i + span >= m.k) break;
      }
    }
  }
}

// acc[j][g] += scalars[j][i] times lane vector g from p on, the last of
// which holds `last` lanes (all of them unless Part) and zeros past them.
template <typename L, size_t Rows, size_t Groups, bool Part>
[[gnu::always_inline]] inline void lanes_step(const float* const* scalars, size_t i, const float* p,
                                              size_t last, typename L::Lanes (&acc)[Rows][Groups]) {
  typename L::Lanes lv[Groups];
#pragma GCC unroll 8
  for (size_t g = 0; g < Groups; ++g) {
    if constexpr (Part) {
      lv[g] = g + 1 < Groups ? L::lanes_load(p + g * L::kLanes)
                             : L::lanes_load_part(p + g * L::kLanes, last);
    } else {
      lv[g] = L::lanes_load(p + g * L::kLanes);
    }
  }
#pragma GCC unroll 32
  for (size_t j = 0; j < Rows; ++j) {
    const typename L::Lanes sv = L::lanes_broadcast(scalars[j][i]);
#pragma GCC unroll 8
    for (size_t g = 0; g < Groups; ++g) acc[j][g] = L::lanes_fma(lv[g], sv, acc[j][g]);
  }
}

// The outer form of the products (kernels.h): the same sums, taken with
// their outputs as the vector lanes. Partial sum l of the tree's first level
// (p[l], p[l + 8], p[l + 16], p[l + 24]) is found in turn for every output of
// the tile: four chains of multiply-adds of a lane vector by a broadcast
// scalar.
//
// The outputs of rows [j0, j0 + Rows) by lanes [lane0, lane0 + Groups *
// kLanes), the last group holding `last` lanes (all of them unless Part).
template <typename L, size_t Rows, size_t Groups, bool Part>
void outer_tile(const Outer& o, size_t j0, size_t lane0, size_t last) {
  using V = typename L::Lanes;
  constexpr size_t lanes = L::kLanes;
  const size_t k = o.k, full = k / 32 * 32;
  const float* scalars[Rows];
#pragma GCC unroll 8
  for (size_t j = 0; j < Rows; ++j) scalars[j] = o.scalars + (j0 + j) * k;
  const float* base = o.lanes + lane0;
  V t[8][Rows][Groups];
  for (size_t l = 0; l < 8; ++l) {
    V acc[4][Rows][Groups];
#pragma GCC unroll 4
    for (size_t c = 0; c < 4; ++c) {
#pragma GCC unroll 8
      for (size_t j = 0; j < Rows; ++j) {
#pragma GCC unroll 8
        for (size_t g = 0; g < Groups; ++g) acc[c][j][g] = L::lanes_zero();
      }
    }
    auto step = [&](size_t c, size_t i) {
      lanes_step<L, Rows, Groups, Part>(scalars, i, base + o.offsets[i], last, acc[c]);
    };
    for (size_t b = 0; b < full; b += 32) {
#pragma GCC unroll 4
      for (size_t c = 0; c < 4; ++c) step(c, b + l + 8 * c);
    }
    if (full < k) {
      // Past the end of the rows the products are of zeros: the sum gains +0.
#pragma GCC unroll 4
      for (size_t c = 0; c < 4; ++c) {
        const size_t i = full + l + 8 * c;
        if (i < k) {
          step(c, i);
        } else {
#pragma GCC unroll 8
          for (size_t j = 0; j < Rows; ++j) {
#pragma GCC unroll 8
            for (size_t g = 0; g < Groups; ++g) {
              acc[c][j][g] = L::lanes_add(acc[c][j][g], L::lanes_zero());
            }
          }
        }
      }
    }
#pragma GCC unroll 8
    for (size_t j = 0; j < Rows; ++j) {
#pragma GCC unroll 8
      for (size_t g = 0; g < Groups; ++g) {
        t[l][j][g] = L::lanes_add(L::lanes_add(acc[0][j][g], acc[1][j][g]),
                                  L::lanes_add(acc[2][j][g], acc[3][j][g]));
      }
    }
  }
  for (size_t j = 0; j < Rows; ++j) {
    for (size_t g = 0; g < Groups; ++g) {
      const V u0 = L::lanes_add(t[0][j][g], t[4][j][g]), u1 = L::lanes_add(t[1][j][g], t[5][j][g]);
      const V u2 = L::lanes_add(t[2][j][g], t[6][j][g]), u3 = L::lanes_add(t[3][j][g], t[7][j][g]);
      V sum = L::lanes_add(L::lanes_add(u0, u2), L::lanes_add(u1, u3));
      const size_t first = lane0 + g * lanes, count = Part && g + 1 == Groups ? last : lanes;
      if (o.lane_bias) sum = L::lanes_add(sum, L::lanes_load_part(o.lane_bias + first, count));
      if (o.row_bias) sum = L::lanes_add(sum, L::lanes_broadcast(o.row_bias[j0 + j]));
      L::lanes_store(o.y + (j0 + j) * o.y_ld + first, sum, count);
    }
  }
}

using OuterFn = void (*)(const Outer& o, size_t j0, size_t lane0, size_t last);

template <typename L>
struct OuterTiles {
  static constexpr size_t kRows = L::kOuterRows, kGroups = L::kOuterGroups;

  template <size_t... I>
  static constexpr std::array<OuterFn, sizeof...(I)> make(std::index_sequence<I...>) {
    return {outer_tile<L, I / (2 * kGroups) + 1, I / 2 % kGroups + 1, I % 2 == 1>...};
  }
  static constexpr std::array<OuterFn, kRows* kGroups* 2> table =
      make(std::make_index_sequence<kRows * kGroups * 2>());

  static OuterFn of(size_t rows, size_t groups, bool part) {
    return table[((rows - 1) * kGroups + groups - 1) * 2 + part];
  }
};

// Rows [j_begin, j_end) by lanes [lane_begin, lane_end): the lanes in blocks
// whose operands stay in the second-level cache, and within a block, each
// tile of rows (whose scalars stay in the first) over all its lanes.
template <typename L>
void outer_block(const Outer& o, size_t j_begin, size_t j_end, size_t lane_begin, size_t lane_end) {
  using T = OuterTiles<L>;
  constexpr size_t lanes = L::kLanes, span = T::kGroups * lanes;
  const size_t block =
      std::max<size_t>(kChunkBytes / (std::max<size_t>(o.k, 1) * sizeof(float)) / span, 1) * span;
  for (size_t b = lane_begin; b < lane_end; b += block) {
    const size_t b_end = std::min(lane_end, b + block);
    for (size_t j = j_begin; j < j_end; j += T::kRows) {
      const size_t rows = std::min(T::kRows, j_end - j);
      for (size_t lane = b; lane < b_end; lane += span) {
        const size_t count = std::min(span, b_end - lane);
        const size_t groups = (count + lanes - 1) / lanes, last = count - (groups - 1) * lanes;
        T::of(rows, groups, last < lanes)(o, j, lane, last);
      }
    }
  }
}

// The chain form (kernels.h, ChainBlock): outputs of rows [j0, j0 + rows)
// by lanes [lane0, lane0 + Groups * kLanes), the last group holding `last`
// lanes (all of them unless Part; a Part tile has one group). A tile narrower than Rows computes
// its last row again in the spare registers and stores it once.
template <typename L, size_t Rows, size_t Groups, bool Part>
void chain_tile(const Outer& o, size_t j0, size_t rows, size_t lane0, size_t last) {
  using V = typename L::Lanes;
  constexpr size_t lanes = L::kLanes;
  const size_t k = o.k;
  const float* scalars[Rows];
#pragma GCC unroll 32
  for (size_t j = 0; j < Rows; ++j) scalars[j] = o.scalars + (j0 + std::min(j, rows - 1)) * k;
  const float* base = o.lanes + lane0;
  V acc[Rows][Groups];
#pragma GCC unroll 32
  for (size_t j = 0; j < Rows; ++j) {
#pragma GCC unroll 8
    for (size_t g = 0; g < Groups; ++g) acc[j][g] = L::lanes_zero();
  }
  for (size_t i = 0; i < k; ++i) {
    lanes_step<L, Rows, Groups, Part>(scalars, i, base + o.offsets[i], last, acc);
  }
  for (size_t j = 0; j < rows; ++j) {
    for (size_t g = 0; g < Groups; ++g) {
      V sum = acc[j][g];
      const size_t first = lane0 + g * lanes, count = Part && g + 1 == Groups ? last : lanes;
      if (o.lane_bias) sum = L::lanes_add(sum, L::lanes_load_part(o.lane_bias + first, count));
      if (o.row_bias) sum = L::lanes_add(sum, L::lanes_broadcast(o.row_bias[j0 + j]));
      L::lanes_store(o.y + (j0 + j) * o.y_ld + first, sum, count);
    }
  }
}

// Rows [j_begin, j_end) by lanes [lane_begin, lane_end) in tiles of Groups
// lane vectors by kChainSums / Groups rows: every tile of rows passes over a
// tile of lanes while its operands stay in the first-level cache, and the
// rows' scalars, far fewer bytes, come from the second. The rest of the
// lanes go in tiles of half as many groups, down to one group whose last
// lanes are masked.
template <typename L, size_t Groups>
void chain_tiles(const Outer& o, size_t j_begin, size_t j_end, size_t lane_begin, size_t lane_end) {
  constexpr size_t span = Groups * L::kLanes, rows = L::kChainSums / Groups;
  size_t lane = lane_begin;
  for (; lane + span <= lane_end; lane += span) {
    for (size_t j = j_begin; j < j_end; j += rows) {
      chain_tile<L, rows, Groups, false>(o, j, std::min(rows, j_end - j), lane, L::kLanes);
    }
  }
  if (lane == lane_end) return;
  if constexpr (Groups > 1) {
    chain_tiles<L, Groups / 2>(o, j_begin, j_end, lane, lane_end);
  } else {
    for (size_t j = j_begin; j < j_end; j += rows) {
      chain_tile<L, rows, 1, true>(o, j, std::min(rows, j_end - j), lane, lane_end - lane);
    }
  }
}

template <typename L>
void chain_block(const Outer& o, size_t j_begin, size_t j_end, size_t lane_begin, size_t lane_end) {
  const size_t count = lane_end - lane_begin;
  if (count > 2 * L::kLanes) return chain_tiles<L, 4>(o, j_begin, j_end, lane_begin, lane_end);
  if (count > L::kLanes) return chain_tiles<L, 2>(o, j_begin, j_end, lane_begin, lane_end);
  chain_tiles<L, 1>(o, j_begin, j_end, lane_begin, lane_end);
}

template <typename L, bool Stream>
void product_any(const Matvec& m, size_t w_begin, size_t w_end, size_t x_begin, size_t x_end) {
  switch (m.w_dtype) {
    case DType::F16:
      return product<L, DType::F16, Stream>(m, w_begin, w_end, x_begin, x_end);
    case DType::BF16:
      return product<L, DType::BF16, Stream>(m, w_begin, w_end, x_begin, x_end);
    default:
      return product<L, DType::F32, Stream>(m, w_begin, w_end, x_begin, x_end);
  }
}

template <typename L>
void matvec_rows(const Matvec& m, size_t begin, size_t end) {
  product_any<L, true>(m, begin, end, 0, m.inputs);
}

template <typename L>
void product_block(const Matvec& m, size_t w_begin, size_t w_end, size_t x_begin, size_t x_end) {
  product_any<L, false>(m, w_begin, w_end, x_begin, x_end);
}

// Copies through square blocks of B::kBlock rows by as many elements,
// transposed in registers by B::block(rows, r, i, dst, dst_ld). A tile of 64
// elements is done a row block at a time, so that the destination rows it
// writes stay cached while every row's part of them is filled.
template <typename B>
void transpose_tiled(const float* const* rows, size_t count, size_t length, float* dst,
                     size_t dst_ld) {
  constexpr size_t kTile = 64, n = B::kBlock;
  const size_t full_rows = count / n * n;
  for (size_t i0 = 0; i0 < length; i0 += kTile) {
    const size_t end = std::min(length, i0 + kTile), full_end = i0 + (end - i0) / n * n;
    for (size_t r = 0; r < full_rows; r += n) {
      for (size_t i = i0; i < full_end; i += n) B::block(rows, r, i, dst, dst_ld);
      for (size_t q = r; q < r + n; ++q) {
        for (size_t i = full_end; i < end; ++i) dst[i * dst_ld + q] = rows[q][i];
      }
    }
    for (size_t r = full_rows; r < count; ++r) {
      for (size_t i = i0; i < end; ++i) dst[i * dst_ld + r] = rows[r][i];
    }
  }
}

// 2^(i / 32) as a double, less i / 32 in its exponent field: adding the
// integer part of the scaled argument there gives 2^(k / 32).
alignas(64) constexpr uint64_t kExp2Table[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51,
    0x3fef72b83c7d517b, 0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1,
    0x3fef06fe0a31b715, 0x3feef1a7373aa9cb, 0x3feedea64c123422, 0x3feece086061892d,
    0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429, 0x3feea47eb03a5585,
    0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d,
    0x3feee89f995ad3ad, 0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069,
    0x3fef5818dcfba487, 0x3fef7c97337b9b5f, 0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};

// expf of doubles between -88 and 0 (widened from floats), step by step as
// the C library's FMA build computes it (a table of 2^(i / 32) and a
// polynomial, in double), so that the values are its own. E is a layer of
// float vectors F (kLanes of them) and double vectors D (half as many) with
// the integer view I of their bits.
template <typename E>
typename E::D exp_of(typename E::D xd) {
  const auto inv_ln2_n = E::set1d(0x1.71547652b82fep+0 * 32);
  const auto shift = E::set1d(0x1.8p+52);
  auto kd = E::fmadd(inv_ln2_n, xd, shift);
  const auto ki = E::bits(kd);
  kd = E::sub(kd, shift);
  const auto r = E::fmsub(inv_ln2_n, xd, kd);
  const auto scale = E::from_bits(E::add_exponent(E::gather(kExp2Table, ki), ki));
  const auto z = E::fmadd(r, E::set1d(0x1.c6af84b912394p-5 / 32 / 32 / 32),
                          E::set1d(0x1.ebfce50fac4f3p-3 / 32 / 32));
  auto y = E::fmadd(r, E::set1d(0x1.62e42ff0c52d6p-1 / 32), E::set1d(1.0));
  y = E::fmadd(z, E::mul(r, r), y);
  return E::mul(y, scale);
}

// exp_of of the floats of x clamped to [low, 0], rounded to floats: expf's
// values, for low no lower than about -104.
template <typename E>
typename E::F exp_between(typename E::F x, typename E::F low) {
  const auto clamped = E::min(E::max(x, low), E::set1(0.0f));
  return E::narrow(exp_of<E>(E::widen_low(clamped)), exp_of<E>(E::widen_high(clamped)));
}

// The ELU of E::kLanes floats.
template <typename E>
typename E::F elu_lanes(typename E::F x, typename E::F alpha) {
  // Below -88 the exponential is under 2^-126, so minus one it is -1 exactly,
  // as it is at -88; positive and NaN lanes are replaced below.
  const auto y = E::mul(alpha, E::sub(exp_between<E>(x, E::set1(-88.0f)), E::set1(1.0f)));
  // NaN comes out quieted, as expf(NaN) - 1 gives it.
  return E::where_nan(x, E::add(x, x), E::where_positive(x, x, y));
}

// expf of floats at or below 0 as the C library gives them: exp_of down to
// its bound -0x1.9fe368p6f, below which (and for -inf) the result is +0.
template <typename E>
typename E::F exp_nonpositive_lanes(typename E::F x) {
  // The float just below the bound: x - below > 0 exactly when x >= bound.
  const auto below = E::set1(-0x1.9fe36ap6f);
  const auto e = exp_between<E>(x, below);
  return E::where_nan(x, E::add(x, x), E::where_positive(E::sub(x, below), e, E::set1(0.0f)));
}

// tanh(u) as sign(u) (1 - t) / (1 + t), t = e^(-2 |u|) by exp_of, in double
// and rounded once; past |u| = 44 it is ±1 in single precision anyway.
template <typename E>
typename E::D tanh_of_exp(typename E::D t) {
  return E::div(E::sub(E::set1d(1.0), t), E::add(E::set1d(1.0), t));
}

template <typename E>
typename E::F tanh_lanes(typename E::F u) {
  const auto a = E::min(E::abs(u), E::set1(44.0f));
  const auto low = exp_of<E>(E::mul(E::widen_low(a), E::set1d(-2.0)));
  const auto high = exp_of<E>(E::mul(E::widen_high(a), E::set1d(-2.0)));
  return E::copy_sign(E::narrow(tanh_of_exp<E>(low), tanh_of_exp<E>(high)), u);
}

// 0.5 v (1 + tanh(0.7978846 (v + 0.044715 v³))), every step in single
// precision as written but the tanh.
template <typename E>
typename E::F gelu_lanes(typename E::F v) {
  const auto cube = E::mul(E::mul(v, v), v);
  const auto inner = E::mul(E::set1(0.7978846f), E::add(v, E::mul(E::set1(0.044715f), cube)));
  const auto y = E::mul(E::mul(E::set1(0.5f), v), E::add(E::set1(1.0f), tanh_lanes<E>(inner)));
  return E::where_nan(v, E::add(v, v), y);
}

// f over n floats, E::kLanes at a time.
template <typename E, typename F>
void lanes_run(const float* x, size_t n, float* out, F f) {
  constexpr size_t lanes = E::kLanes;
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) E::store(out + i, f(E::load(x + i)));
  if (i < n) {
    alignas(64) float in[lanes] = {}, res[lanes];
    std::copy(x + i, x + n, in);
    E::store(res, f(E::load(in)));
    std::copy(res, res + (n - i), out + i);
  }
}

template <typename E>
void elu_run(const float* x, size_t n, float alpha, float* out) {
  const auto a = E::set1(alpha);
  lanes_run<E>(x, n, out, [a](auto v) { return elu_lanes<E>(v, a); });
}

template <typename E>
void exp_nonpositive_run(const float* x, size_t n, float* out) {
  lanes_run<E>(x, n, out, [](auto v) { return exp_nonpositive_lanes<E>(v); });
}

template <typename E>
void gelu_run(const float* x, size_t n, float* out) {
  lanes_run<E>(x, n, out, [](auto v) { return gelu_lanes<E>(v); });
}

// One row of softmax_rows up to its sum: scaled and masked scores, their
// largest, and their exponentials after it is taken away.
template <typename E>
void softmax_exponentials(float* x, size_t n, float scale, const float* mask) {
  constexpr size_t lanes = E::kLanes;
  const auto s = E::set1(scale);
  auto scaled = [&](size_t i) { return mask ? x[i] * scale + mask[i] : x[i] * scale; };
  // Each lane keeps the first of its values no later one exceeds; the first
  // score seeds every lane, so a NaN there stays, as in a run from it.
  float m = scaled(0);
  auto largest = E::set1(m);
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    auto v = E::mul(E::load(x + i), s);
    if (mask) v = E::add(v, E::load(mask + i));
    E::store(x + i, v);
    largest = E::max(v, largest);
  }
  for (; i < n; ++i) {
    x[i] = scaled(i);
    m = x[i] > m ? x[i] : m;
  }
  alignas(64) float lane_largest[lanes];
  E::store(lane_largest, largest);
  for (float v : lane_largest) m = v > m ? v : m;
  const auto top = E::set1(m);
  lanes_run<E>(x, n, x, [top](auto v) { return exp_nonpositive_lanes<E>(E::sub(v, top)); });
}

// The softmax of G rows of n from x on: each row's sum is a chain of
// dependent additions in double, in order, and the G chains run side by side.
template <typename E, size_t G>
void softmax_group(float* x, size_t n, float scale, const float* mask) {
  for (size_t r = 0; r < G; ++r) {
    softmax_exponentials<E>(x + r * n, n, scale, mask ? mask + r * n : nullptr);
  }
  double totals[G] = {};
  for (size_t i = 0; i < n; ++i) {
#pragma GCC unroll 8
    for (size_t r = 0; r < G; ++r) totals[r] += x[r * n + i];
  }
  for (size_t r = 0; r < G; ++r) {
    const auto t = E::set1(static_cast<float>(totals[r]));
    lanes_run<E>(x + r * n, n, x + r * n, [t](auto v) { return E::div(v, t); });
  }
}

template <typename E>
void softmax_rows(float* x, size_t rows, size_t n, float scale, const float* mask) {
  if (n == 0) return;
  constexpr size_t kGroup = 4;
  size_t r = 0;
  for (; r + kGroup <= rows; r += kGroup) {
    softmax_group<E, kGroup>(x + r * n, n, scale, mask ? mask + r * n : nullptr);
  }
  for (; r < rows; ++r) softmax_group<E, 1>(x + r * n, n, scale, mask ? mask + r * n : nullptr);
}

}  // namespace
}  // namespace tovu::tensor::kernels
