/*
 * Creates, converts and densifies tensors. New storage comes from Tensor::uninitialized, which
 * checks the size, allocates and leaves the elements unset, so zeros, ones, arange, from_bytes and
 * the copying paths each fill what they get from it. Strided inputs are read through
 * detail::for_each_run, which pairs the source strides with dense row-major strides for the
 * output. Failures come back as error results, and contiguous and to_dtype hand back a tensor
 * sharing the input's storage when there is nothing to change.
 */
#include "tensor/tensor.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

#include "platform/huge_pages.h"
#include "tensor/half.h"
#include "tensor/strided.h"

namespace tovu::tensor {
namespace {

// Also the amount of headroom that the size check in Tensor::uninitialized reserves for rounding
// up.
constexpr size_t kAlignment = 64;
// Tensors from this size on hold at least one whole huge page.
constexpr size_t kHugePageBytes = size_t{4} << 20;

// Copies n elements of Size bytes; steps count elements, not bytes. A source step of 0, from a
// broadcast axis, repeats one element n times. Size is a template parameter so that each memcpy in
// the strided loop has a length known at compile time.
template <size_t Size>
void copy_run(const std::byte* src, size_t src_step, std::byte* dst, size_t dst_step, size_t n) {
  if (src_step == 1 && dst_step == 1) {
    std::memcpy(dst, src, n * Size);
    return;
  }
  for (size_t i = 0; i < n; ++i)
    std::memcpy(dst + i * dst_step * Size, src + i * src_step * Size, Size);
}

// Copies the elements of `src` row-major into the dense buffer `dst`.
void copy_dense(const Tensor& src, std::byte* dst) {
  // Must outlive the walk below, which receives only a pointer to it.
  Shape dense = contiguous_strides(src.shape());
  const std::byte* base = src.bytes();
  const size_t size = dtype_size(src.dtype());
  // Both starts are 0 because bytes() has already applied the view's offset. For shape [2, 3] with
  // source strides [1, 2], the first run reads elements 0, 2, 4 into 0, 1, 2 and the second reads
  // 1, 3, 5 into 3, 4, 5.
  detail::for_each_run<2>(src.shape(), {&src.strides(), &dense}, {0, 0},
                          [&](auto off, size_t n, auto step) {
                            const std::byte* s = base + off[0] * size;
                            std::byte* d = dst + off[1] * size;
                            switch (size) {
                              case 1:
                                copy_run<1>(s, step[0], d, step[1], n);
                                break;
                              case 2:
                                copy_run<2>(s, step[0], d, step[1], n);
                                break;
                              case 4:
                                copy_run<4>(s, step[0], d, step[1], n);
                                break;
                              // Takes every size other than 1, 2 and 4 as 8 bytes, so an element
                              // type of another width needs its own case.
                              default:
                                copy_run<8>(s, step[0], d, step[1], n);
                                break;
                            }
                          });
}

// Src and Dst are the storage types behind the dtypes, for example uint16_t for F16, and must
// match the element sizes of t and dtype, since data() merely reinterprets the bytes. The output
// is dense whatever the layout of t, and the walk reaches each of its elements once, which is why
// it can start out unset.
template <typename Src, typename Dst, typename Convert>
TensorResult<Tensor> convert(const Tensor& t, DType dtype, Convert convert_one) {
  TOVU_ASSIGN(Tensor out, Tensor::uninitialized(dtype, t.shape()));
  Shape dense = contiguous_strides(t.shape());
  const Src* src = t.data<Src>();
  Dst* dst = out.mutable_data<Dst>();
  detail::for_each_run<2>(t.shape(), {&t.strides(), &dense}, {0, 0},
                          [&](auto off, size_t n, auto step) {
                            for (size_t i = 0; i < n; ++i) {
                              dst[off[1] + i * step[1]] = convert_one(src[off[0] + i * step[0]]);
                            }
                          });
  return out;
}

template <typename Src>
TensorResult<Tensor> convert_to_f32(const Tensor& t) {
  return convert<Src, float>(t, DType::F32, [](Src v) { return static_cast<float>(v); });
}

}  // namespace

std::string format_shape(const Shape& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

std::optional<size_t> checked_element_count(const Shape& shape) {
  size_t n = 1;
  for (size_t d : shape) {
    // Dividing first keeps the product from wrapping; the d != 0 test guards that division. A
    // shape without axes gives 1, the count of a scalar.
    if (d != 0 && n > std::numeric_limits<size_t>::max() / d) return std::nullopt;
    n *= d;
  }
  return n;
}

// Works from the last axis outwards, each stride being the product of the lengths after it: [2, 3,
// 4] gives [12, 4, 1].
Shape contiguous_strides(const Shape& shape) {
  Shape strides(shape.size());
  size_t s = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    strides[i] = s;
    s *= shape[i];
  }
  return strides;
}

// Owns no storage, so data_ is null; the single axis of length 0 means there are no elements to
// read.
Tensor::Tensor() : shape_{0}, strides_{1} {}

TensorResult<Tensor> Tensor::uninitialized(DType dtype, Shape shape) {
  std::optional<size_t> count = checked_element_count(shape);
  const size_t size = dtype_size(dtype);
  // Dividing the limit by the element size avoids overflow in the test itself, and leaving out
  // kAlignment keeps the rounding below from wrapping.
  if (!count || *count > (std::numeric_limits<size_t>::max() - kAlignment) / size) {
    return tensor_error("a {} tensor of shape {} is too large", dtype_name(dtype),
                        format_shape(shape));
  }
  // aligned_alloc wants a multiple of the alignment, and never zero bytes here.
  size_t bytes = (*count * size + kAlignment) / kAlignment * kAlignment;
  // The rounded size is always larger than the data: 0 bytes become 64, 64 become 128 and 100
  // become 128.
  void* p = std::aligned_alloc(kAlignment, bytes);
  if (!p) {
    return tensor_error("cannot allocate {} bytes for a {} tensor of shape {}", *count * size,
                        dtype_name(dtype), format_shape(shape));
  }
  // Large tensors are mostly weights, streamed from memory on every step.
  if (bytes >= kHugePageBytes) platform::advise_huge_pages(p, bytes);
  Tensor t;
  // Memory from aligned_alloc must go back through free, not delete, hence the custom deleter. It
  // runs when the last tensor sharing the block goes away.
  t.data_ =
      std::shared_ptr<std::byte>(static_cast<std::byte*>(p), [](std::byte* b) { std::free(b); });
  t.dtype_ = dtype;
  // Has to come before the next line, which moves shape away.
  t.strides_ = contiguous_strides(shape);
  t.shape_ = std::move(shape);
  return t;
}

// Nothing is copied or checked: the caller must supply memory that covers the whole shape and
// suits the element type.
Tensor Tensor::borrowed(std::shared_ptr<std::byte> data, DType dtype, Shape shape) {
  Tensor t;
  t.data_ = std::move(data);
  t.dtype_ = dtype;
  t.strides_ = contiguous_strides(shape);
  t.shape_ = std::move(shape);
  return t;
}

// The offset replaces the current one instead of adding to it, so a view of a view that already
// starts at 6 and should begin 2 elements further on must pass 8. Starting from a copy of this
// tensor keeps the dtype and shares the storage.
Tensor Tensor::view(Shape shape, Shape strides, size_t offset) const {
  Tensor t = *this;
  t.shape_ = std::move(shape);
  t.strides_ = std::move(strides);
  t.offset_ = offset;
  return t;
}

size_t Tensor::numel() const {
  size_t n = 1;
  for (size_t d : shape_) n *= d;
  return n;
}

// Compares each stride, innermost first, with the product of the lengths already passed. Shape [3,
// 2] with strides [1, 3], a transposed matrix, fails at once because the inner stride is 3 and not
// 1.
bool Tensor::is_contiguous() const {
  size_t expected = 1;
  for (size_t i = shape_.size(); i-- > 0;) {
    if (shape_[i] == 0) return true;
    // An axis of length 1 is never stepped along, so its stride cannot matter.
    if (shape_[i] == 1) continue;
    if (strides_[i] != expected) return false;
    expected *= shape_[i];
  }
  return true;
}

TensorResult<Tensor> zeros(const Shape& shape, DType dtype) {
  TOVU_ASSIGN(Tensor t, Tensor::uninitialized(dtype, shape));
  std::memset(t.mutable_bytes(), 0, t.numel() * dtype_size(dtype));
  return t;
}

TensorResult<Tensor> ones(const Shape& shape, DType dtype) {
  TOVU_ASSIGN(Tensor t, Tensor::uninitialized(dtype, shape));
  const size_t n = t.numel();
  // The type of the argument selects the element width written, so the calls below spell out exact
  // types.
  auto fill = [&](auto one) {
    auto* p = reinterpret_cast<decltype(one)*>(t.mutable_bytes());
    for (size_t i = 0; i < n; ++i) p[i] = one;
  };
  // There is no default: a dtype without a case would return with its elements unset.
  switch (dtype) {
    case DType::Bool:
    case DType::U8:
      fill(uint8_t{1});
      break;
    case DType::I8:
      fill(int8_t{1});
      break;
    case DType::I16:
      fill(int16_t{1});
      break;
    case DType::U16:
      fill(uint16_t{1});
      break;
    case DType::F16:
      // The 16-bit and 8-bit floats are written as bit patterns of 1.0: sign 0, an exponent field
      // equal to the bias and a zero mantissa.
      fill(uint16_t{0x3c00});
      break;
    case DType::BF16:
      fill(uint16_t{0x3f80});
      break;
    case DType::I32:
      fill(int32_t{1});
      break;
    case DType::U32:
      fill(uint32_t{1});
      break;
    case DType::F32:
      fill(1.0f);
      break;
    case DType::F64:
      fill(1.0);
      break;
    case DType::I64:
      fill(int64_t{1});
      break;
    case DType::U64:
      fill(uint64_t{1});
      break;
    case DType::F8E4M3:
      fill(uint8_t{0x38});
      break;
    case DType::F8E5M2:
      fill(uint8_t{0x3c});
      break;
  }
  return t;
}

TensorResult<Tensor> arange(int64_t start, int64_t end, DType dtype) {
  // In unsigned arithmetic: the distance of far-apart ends overflows int64_t.
  const size_t n = end > start ? static_cast<size_t>(end) - static_cast<size_t>(start) : 0;
  auto fill = [&](auto* p) {
    using T = std::remove_pointer_t<decltype(p)>;
    // The sum is formed in int64_t before the cast, so negative starts work; for f32, integers
    // beyond 2^24 may be rounded.
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<T>(start + static_cast<int64_t>(i));
  };
  if (dtype != DType::I64 && dtype != DType::U32 && dtype != DType::F32) {
    return tensor_error("arange: unsupported dtype {}", dtype_name(dtype));
  }
  // The end is exclusive, so 2^32 itself is allowed and the last value is then 4294967295.
  if (dtype == DType::U32 && (start < 0 || end > int64_t{1} << 32)) {
    return tensor_error("arange: range {}..{} does not fit u32", start, end);
  }
  TOVU_ASSIGN(Tensor t, Tensor::uninitialized(dtype, {n}));
  if (dtype == DType::I64) fill(t.mutable_data<int64_t>());
  if (dtype == DType::U32) fill(t.mutable_data<uint32_t>());
  if (dtype == DType::F32) fill(t.mutable_data<float>());
  return t;
}

TensorResult<Tensor> from_bytes(DType dtype, const Shape& shape, std::span<const std::byte> bytes) {
  std::optional<size_t> count = checked_element_count(shape);
  // The division comes first so that the product on the next line cannot overflow. It rounds down,
  // so the product is still needed: 13 bytes pass the first test for three f32 values but fail the
  // second, as 12 is not 13.
  if (!count || *count > bytes.size() / dtype_size(dtype) ||
      *count * dtype_size(dtype) != bytes.size()) {
    return tensor_error("{} bytes do not hold a {} tensor of shape {}", bytes.size(),
                        dtype_name(dtype), format_shape(shape));
  }
  TOVU_ASSIGN(Tensor t, Tensor::uninitialized(dtype, shape));
  // An empty span may have a null data pointer, which memcpy must not be given.
  if (!bytes.empty()) std::memcpy(t.mutable_bytes(), bytes.data(), bytes.size());
  return t;
}

TensorResult<Tensor> contiguous(const Tensor& t) {
  // The result shares storage with t here, so writing through it would change t as well.
  if (t.is_contiguous()) return t;
  TOVU_ASSIGN(Tensor out, Tensor::uninitialized(t.dtype(), t.shape()));
  copy_dense(t, out.mutable_bytes());
  return out;
}

// Only the pairs listed here convert; others, such as i8 to f32 or f32 to i64, end in the error at
// the bottom.
TensorResult<Tensor> to_dtype(const Tensor& t, DType dtype) {
  const DType from = t.dtype();
  if (from == dtype) return t;
  if (dtype == DType::F32) {
    switch (from) {
      case DType::F16:
        return convert<uint16_t, float>(t, dtype, [](uint16_t h) { return f16_to_f32(h); });
      case DType::BF16:
        return convert<uint16_t, float>(t, dtype, [](uint16_t b) { return bf16_to_f32(b); });
      case DType::F64:
        return convert_to_f32<double>(t);
      case DType::I64:
        return convert_to_f32<int64_t>(t);
      case DType::U64:
        return convert_to_f32<uint64_t>(t);
      case DType::I32:
        return convert_to_f32<int32_t>(t);
      case DType::U32:
        return convert_to_f32<uint32_t>(t);
      default:
        break;
    }
  } else if (from == DType::F32 && dtype == DType::F16) {
    return convert<float, uint16_t>(t, dtype, [](float f) { return f32_to_f16(f); });
  } else if (from == DType::F32 && dtype == DType::BF16) {
    return convert<float, uint16_t>(t, dtype, [](float f) { return f32_to_bf16(f); });
  } else if (from == DType::I64 && dtype == DType::U32) {
    // Keeps the low 32 bits, so -3 becomes 4294967293.
    return convert<int64_t, uint32_t>(t, dtype, [](int64_t v) { return static_cast<uint32_t>(v); });
  } else if (from == DType::U32 && dtype == DType::I64) {
    return convert<uint32_t, int64_t>(t, dtype, [](uint32_t v) { return static_cast<int64_t>(v); });
  }
  return tensor_error("cannot convert {} to {}", dtype_name(from), dtype_name(dtype));
}

// An empty status means success; op names the calling operation in the message.
TensorStatus expect_dtype(const Tensor& t, DType dtype, const char* op) {
  if (t.dtype() == dtype) return {};
  return tensor_error("{}: expected dtype {}, got {}", op, dtype_name(dtype),
                      dtype_name(t.dtype()));
}

TensorStatus expect_rank(const Tensor& t, size_t rank, const char* op) {
  if (t.rank() == rank) return {};
  return tensor_error("{}: expected {} axes, got shape {}", op, rank, format_shape(t.shape()));
}

}  // namespace tovu::tensor
