/*
 * Checks the streaming layers mainly by feeding a random signal in uneven slices through one state
 * and comparing the joined outputs with a single pass of the plain tensor convolution. The
 * remaining tests pin down error messages, what a state holds after a call or a failure, the ELU
 * values, the residual block's sum, and what clones share. Inputs come from fixed seeds, so a
 * failing case can be repeated.
 */
#include "tts/model/conv.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tensor/conv.h"
#include "tensor/test_reference.h"
#include "tensor/views.h"
#include "tts/model/seanet.h"

namespace tovu::tts::model {
namespace {

using tensor::DType;
using tensor::Shape;
using tensor::Tensor;
using tensor::test::all_indices;
using tensor::test::at;
using tensor::test::must;
using tensor::test::random_tensor;

// The shape assertion comes first because the indices of the wanted tensor are then used to read
// the other one. A fatal failure leaves only this helper; the calling test goes on.
void expect_near_all(const Tensor& got, const Tensor& want, float tolerance = 1e-5f) {
  ASSERT_EQ(got.shape(), want.shape());
  for (const Shape& i : all_indices(want.shape())) {
    ASSERT_NEAR(at(got, i), at(want, i), tolerance) << tensor::format_shape(i);
  }
}

// Gives a successful result a text of its own, so that an unexpected success shows up as a plain
// mismatch instead of asking a good result for its error.
std::string error_text(const tensor::TensorResult<Tensor>& r) {
  return r.ok() ? "(no error)" : r.error().message();
}

// Feeds x in consecutive slices of the given lengths (cycled until x is
// used up) and joins the outputs along time.
template <typename Step>
Tensor stream_in_slices(const Tensor& x, const std::vector<size_t>& lengths, Step step) {
  std::vector<Tensor> outputs;
  // The call counter doubles as the step number, so the first slice gets step 0. The last slice is
  // cut to what is left: 13 steps with lengths 1, 3, 2, 4 run as 1, 3, 2, 4, 1, 2. At least one
  // length must be non-zero, or the loop would not end.
  for (size_t start = 0, i = 0; start < x.dim(2); ++i) {
    const size_t length = std::min(lengths[i % lengths.size()], x.dim(2) - start);
    outputs.push_back(must(step(must(tensor::narrow(x, 2, start, length)), i)));
    start += length;
  }
  return must(tensor::cat(outputs, 2));
}

// The dtype is the form the weight is stored in; the input and the bias stay as random_tensor
// makes them.
struct ConvCase {
  size_t kernel, stride, dilation;
  const char* pad_mode;
  DType dtype;
};

// Every kind of convolution the codec builds: plain, dilated residual, kernel
// 1, downsampling (kernel 2r, stride r) and resampling with "replicate",
// effective kernels at or below the stride (no context), and weights kept in
// 16-bit form.
TEST(StreamConv1d, SlicesEqualTheWholeSignal) {
  // Both "constant" and "reflect" are expected to start from zeros; only "replicate" changes the
  // reference padding below.
  const ConvCase cases[] = {
      {7, 1, 1, "constant", DType::F32},  {3, 1, 1, "reflect", DType::F32},
      {7, 1, 4, "constant", DType::F32},  {7, 1, 2, "replicate", DType::F32},
      {1, 1, 1, "constant", DType::F32},  {8, 4, 1, "constant", DType::F32},
      {4, 2, 1, "replicate", DType::F32}, {12, 6, 1, "replicate", DType::BF16},
      {2, 2, 1, "constant", DType::F32},  {3, 4, 1, "replicate", DType::F32},
      {7, 1, 1, "constant", DType::F16},  {16, 8, 1, "constant", DType::BF16},
      {4, 1, 1, "constant", DType::F32},  {6, 1, 3, "replicate", DType::F32},
      {2, 1, 1, "replicate", DType::F32},
  };
  uint32_t seed = 1;
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "kernel " << c.kernel << " stride " << c.stride << " dilation " << c.dilation
                 << " " << c.pad_mode << " " << tensor::dtype_name(c.dtype));
    for (size_t batch : {1, 2}) {
      const Tensor x = random_tensor({batch, 3, 19 * c.stride}, seed++);
      // The reference widens this same stored tensor, so rounding to 16 bits affects both sides
      // equally and does not use up the tolerance.
      const Tensor stored =
          must(tensor::to_dtype(random_tensor({4, 3, c.kernel}, seed++), c.dtype));
      const Tensor bias = random_tensor({4}, seed++);
      StreamConv1d conv =
          must(make_stream_conv1d(stored, bias, c.stride, c.dilation, c.pad_mode, "enc.model.0"));
      const size_t context = conv.context();
      // Written with max so that the unsigned difference cannot wrap. Kernel 6 with dilation 3
      // spans 16 steps and keeps 15; kernel 3 with stride 4 keeps 0.
      EXPECT_EQ(context, std::max<size_t>((c.kernel - 1) * c.dilation + 1, c.stride) - c.stride);

      // The whole signal after the left context a fresh state gives it.
      Tensor pad = must(tensor::zeros({batch, 3, context}));
      if (std::string(c.pad_mode) == "replicate") {
        pad = must(tensor::broadcast_to(must(tensor::narrow(x, 2, 0, 1)), {batch, 3, context}));
      }
      // The reference uses conv1d while the layer uses conv1d_linear, so the comparison covers the
      // product as well as the slicing.
      const Tensor whole = must(tensor::conv1d(must(tensor::cat({pad, x}, 2)),
                                               must(tensor::to_dtype(stored, DType::F32)), &bias,
                                               c.stride, c.dilation, 1));
      ModelState state;
      std::vector<size_t> lengths;
      // Slice lengths are whole strides, as the layer demands. The signal is 19 strides long, cut
      // as 1, 3, 2, 5, 1, 1, 3, 2 and a last 1, so the shortened slice is still a multiple.
      for (size_t n : {1, 3, 2, 5, 1}) lengths.push_back(n * c.stride);
      const Tensor streamed = stream_in_slices(x, lengths, [&](const Tensor& slice, size_t i) {
        return streaming_conv1d_forward(conv, slice, state, i);
      });
      expect_near_all(streamed, whole);
      ASSERT_EQ(state.size(), 1u);
      const ModuleState& module = state.at("enc.model.0");
      // The layer registers itself in the state even when it has nothing to keep, hence one entry
      // that is empty.
      if (context == 0) {
        EXPECT_TRUE(module.empty());
      } else {
        EXPECT_EQ(module.at("previous").shape(), (Shape{batch, 3, context}));
      }
    }
  }
}

TEST(StreamConv1d, StepsMustBeANonZeroMultipleOfTheStride) {
  StreamConv1d conv =
      must(make_stream_conv1d(random_tensor({2, 3, 4}, 1), std::nullopt, 2, 1, "constant", "c"));
  ModelState state;
  EXPECT_EQ(error_text(conv.forward(random_tensor({1, 3, 3}, 2), state, 0)),
            "Steps must be multiple of stride 2, got 3");
  EXPECT_EQ(error_text(conv.forward(random_tensor({1, 3, 0}, 2), state, 0)),
            "Steps must be multiple of stride 2, got 0");
  // The length check runs before the state is touched, so the two refused calls have not even
  // created the module entry.
  EXPECT_TRUE(state.empty());
  EXPECT_EQ(must(conv.forward(random_tensor({1, 3, 4}, 2), state, 0)).shape(), (Shape{1, 2, 2}));
  EXPECT_FALSE(conv.forward(random_tensor({3, 4}, 2), state, 0).ok());
}

// A call that fails after taking its context leaves none behind, and the next
// call says so.
TEST(StreamConv1d, AFailedCallLeavesTheContextMissing) {
  StreamConv1d conv =
      must(make_stream_conv1d(random_tensor({2, 3, 3}, 1), std::nullopt, 1, 1, "constant", "c"));
  ModelState state;
  ASSERT_TRUE(conv.forward(random_tensor({1, 3, 2}, 2), state, 0).ok());
  // Step 1 takes out the 3-channel context, which then cannot be joined with a 4-channel input.
  EXPECT_FALSE(conv.forward(random_tensor({1, 4, 2}, 3), state, 1).ok());
  // The entry "c" itself survives without its tensor. That is why the next call reports an error:
  // fresh zeros are made only when the whole entry is absent.
  EXPECT_FALSE(state.at("c").contains("previous"));
  EXPECT_EQ(error_text(conv.forward(random_tensor({1, 3, 2}, 4), state, 2)),
            "previous state not found");
}

// The weight built from a case has the shape [in, out / groups, kernel], so out must be a multiple
// of groups.
struct TransposedCase {
  size_t in, out, kernel, stride, groups;
  DType dtype;
};

// The decoder's upsampling layers (kernel 2r, stride r), the depthwise
// resampling layer, grouped channels, a kernel as long as the stride (nothing
// carried over), and 16-bit weights.
TEST(StreamConvTr1d, SlicesEqualTheWholeSignalWithoutItsTail) {
  // The cases reach all three products: prepared rows for one group, depthwise for 5 and 6 groups,
  // and the general form for 2 groups. Kernel 5 with stride 2 also has an overlap of 3, longer
  // than the stride, so in a one-step slice the added head and the kept tail share a step.
  const TransposedCase cases[] = {
      {4, 3, 16, 8, 1, DType::F32}, {4, 2, 4, 2, 1, DType::F32}, {5, 5, 4, 2, 5, DType::F32},
      {4, 6, 5, 2, 2, DType::F32},  {3, 2, 2, 2, 1, DType::F32}, {4, 3, 10, 5, 1, DType::BF16},
      {3, 2, 2, 1, 1, DType::F32},  {6, 6, 4, 2, 6, DType::F16},
  };
  uint32_t seed = 100;
  for (const TransposedCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "kernel " << c.kernel << " stride " << c.stride << " groups "
                                    << c.groups << " " << tensor::dtype_name(c.dtype));
    // The run with bias would fail if the carried tail kept its bias, because overlapping steps
    // would then contain it twice.
    for (bool with_bias : {false, true}) {
      const Tensor x = random_tensor({1, c.in, 13}, seed++);
      const Tensor stored = must(
          tensor::to_dtype(random_tensor({c.in, c.out / c.groups, c.kernel}, seed++), c.dtype));
      std::optional<Tensor> bias;
      if (with_bias) bias = random_tensor({c.out}, seed++);
      StreamConvTr1d tconv = must(make_stream_convtr1d(stored, bias, c.stride, c.groups, "up"));
      const size_t overlap = tconv.overlap();
      const Tensor full =
          must(tensor::conv_transpose1d(x, must(tensor::to_dtype(stored, DType::F32)),
                                        bias ? &*bias : nullptr, c.stride, 1, c.groups));
      // The last overlap steps have not been returned by the streamed run; they still wait in the
      // state. For kernel 16 and stride 8, 13 inputs give 12 * 8 + 16 = 112 steps, of which 104
      // are compared.
      const Tensor want = must(tensor::narrow(full, 2, 0, full.dim(2) - overlap));
      ModelState state;
      const Tensor streamed = stream_in_slices(x, {1, 3, 2, 4}, [&](const Tensor& slice, size_t i) {
        return tconv.forward(slice, state, i);
      });
      expect_near_all(streamed, want);
      const ModuleState& module = state.at("up");
      if (overlap == 0) {
        EXPECT_TRUE(module.empty());
      } else {
        EXPECT_EQ(module.at("partial").shape(), (Shape{1, c.out, overlap}));
      }
    }
  }
}

// A kernel shorter than the stride carries nothing over: each call returns its
// whole transposed convolution.
TEST(StreamConvTr1d, AShortKernelReturnsItsWholeOutput) {
  // Kernel 1 with stride 3 turns 4 steps into 3 * 3 + 1 = 10, not 4 * 3 = 12: the gap after the
  // last step is not filled.
  StreamConvTr1d tconv = must(make_stream_convtr1d(random_tensor({3, 2, 1}, 1), {}, 3, 1, "a"));
  ModelState state;
  EXPECT_EQ(must(tconv.forward(random_tensor({1, 3, 4}, 2), state, 0)).shape(), (Shape{1, 2, 10}));
  EXPECT_TRUE(state.at("a").empty());
}

TEST(StreamConvTr1d, InputsThatDoNotFitTheWeightFail) {
  StreamConvTr1d plain = must(make_stream_convtr1d(random_tensor({4, 2, 4}, 1), {}, 2, 1, "a"));
  StreamConvTr1d grouped = must(make_stream_convtr1d(random_tensor({4, 1, 4}, 1), {}, 2, 4, "b"));
  ModelState state;
  EXPECT_EQ(error_text(plain.forward(random_tensor({1, 3, 2}, 2), state, 0)),
            "in_channel mismatch between input (3) and kernel (4)");
  EXPECT_EQ(error_text(grouped.forward(random_tensor({1, 5, 2}, 2), state, 0)),
            "in_channel mismatch between input (5) and kernel (4)");
  // Building succeeds because the builder does not compare channels with groups. The 6 channels
  // match the weight, so the call gets as far as the group check, where 6 % 4 leaves 2.
  StreamConvTr1d odd = must(make_stream_convtr1d(random_tensor({6, 1, 4}, 1), {}, 2, 4, "c"));
  EXPECT_EQ(error_text(odd.forward(random_tensor({1, 6, 2}, 2), state, 0)),
            "in_channel 6 is not divisible by the number of groups");
  // Without its carried-over tail a transposed convolution goes on adding none.
  take_state_tensor(state["a"], "partial");
  // The failed call above had already created the entry "a" with its zero tail, since the state is
  // set up before the product runs.
  EXPECT_TRUE(plain.forward(random_tensor({1, 4, 2}, 3), state, 0).ok());
}

TEST(EluLayer, MapsValuesWithAlphaOne) {
  ModelState state;
  const Tensor y =
      must(EluLayer().forward(must(tensor::from_vector<float>({0, 2, -1}, {1, 1, 3})), state, 0));
  // Values from 0 upwards pass unchanged, and -1 becomes e^-1 - 1, about -0.632.
  EXPECT_EQ(must(tensor::to_flat_vec<float>(y)),
            (std::vector<float>{0.0f, 2.0f, std::expm1(-1.0f)}));
  EXPECT_TRUE(state.empty());
}

// Passes its input through and keeps no state, so the block test below sees only what the block
// itself adds.
struct Identity final : StreamLayer {
  tensor::TensorResult<Tensor> forward(const Tensor& x, ModelState&, uint64_t) const override {
    return x;
  }
  std::unique_ptr<StreamLayer> clone_layer() const override { return std::make_unique<Identity>(); }
};

TEST(ConvResBlock, AddsItsInputToItsLayersOutput) {
  ConvResBlock block;
  block.layers.push_back(std::make_unique<Identity>());
  block.layers.push_back(std::make_unique<Identity>());
  ModelState state;
  const Tensor x = random_tensor({1, 2, 3}, 5);
  const Tensor y = must(block.forward(x, state, 0));
  // Two pass-through layers return x, and adding the input gives 2x. Doubling a float is exact, so
  // no tolerance is needed.
  for (const Shape& i : all_indices(x.shape())) EXPECT_EQ(at(y, i), 2 * at(x, i));
}

TEST(StreamLayer, ClonesShareTensorsAndCopyTexts) {
  StreamConv1d conv = must(make_stream_conv1d(random_tensor({2, 3, 3}, 1), random_tensor({2}, 2), 1,
                                              1, "replicate", "a.model.0"));
  auto copy = conv.clone_layer();
  auto* c = dynamic_cast<StreamConv1d*>(copy.get());
  ASSERT_NE(c, nullptr);
  // Compared with the built layer's weight and not the tensor passed in, because a stride of 1
  // lets the builder replace it with a prepared one.
  EXPECT_TRUE(c->weight.same_storage(conv.weight));
  EXPECT_TRUE(c->bias->same_storage(*conv.bias));
  EXPECT_EQ(c->name, "a.model.0");
  EXPECT_EQ(c->pad_mode, "replicate");
  // Different buffers show that the clone owns its text and does not refer to the original's.
  EXPECT_NE(c->name.data(), conv.name.data());

  ConvResBlock block;
  block.name = "a.model.1";
  block.layers.push_back(std::make_unique<EluLayer>());
  block.layers.push_back(std::make_unique<StreamConv1d>(conv));
  auto block_copy = clone_residual_block(block);
  EXPECT_EQ(block_copy->name, "a.model.1");
  ASSERT_EQ(block_copy->layers.size(), 2u);
  // The layer objects must differ while their weights share storage, so the copied block does not
  // depend on the lifetime of the first one's layers.
  EXPECT_NE(block_copy->layers[1].get(), block.layers[1].get());
  EXPECT_TRUE(block_copy->layers[1]->weight_tensor()->same_storage(conv.weight));
  EXPECT_EQ(block_copy->layers[0]->weight_tensor(), nullptr);
}

}  // namespace
}  // namespace tovu::tts::model
