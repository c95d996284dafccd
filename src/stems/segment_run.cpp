/*
 * Feeds one stereo segment to the network and checks what comes back before anyone reads it.
 * `run_segment` wraps the caller's buffer as the input tensor, runs the session, then tests the
 * output's kind, memory device, element type and rank in that order, since the later queries
 * assume a tensor. The result leaves as a `StemsOutput`, which takes over the runtime's value and
 * exposes a pointer into it. The name tables serve the error texts alone.
 */
#include "stems/segment_run.h"

#include <array>
#include <memory>
#include <string_view>

#include "stems/ort_runtime.h"

namespace tovu::stems {
namespace {

// Element type names as the binding writes them.
std::string_view element_type_name(int type) {
  // Indexed by the runtime's element type number, so the order is fixed: 1 gives f32, 7 gives i64.
  // A number outside the table, negative included, becomes "unknown".
  static constexpr std::array<std::string_view, 24> kNames = {
      "undefined", "f32",      "u8",         "i8",     "u16",        "i16", "i32", "i64",
      "String",    "bool",     "f16",        "f64",    "u32",        "u64", "c64", "c128",
      "bf16",      "f8e4m3fn", "f8e4m3fnuz", "f8e5m2", "f8e5m2fnuz", "u4",  "i4",  "f4e2m1"};
  return type >= 0 && static_cast<size_t>(type) < kNames.size() ? kNames[type] : "unknown";
}

std::string_view value_type_name(int kind) {
  switch (kind) {
    case ort::kOnnxTensor:
      return "Tensor";
    case ort::kOnnxSequence:
      return "Sequence";
    case ort::kOnnxMap:
      return "Map";
    case ort::kOnnxOpaque:
      return "Opaque";
    case ort::kOnnxSparseTensor:
      return "SparseTensor";
    case ort::kOnnxOptional:
      return "Optional";
    default:
      return "Unknown";
  }
}

std::string_view device_name(int device) {
  switch (device) {
    case 1:
      return "GPU";
    case 2:
      return "FPGA";
    case 3:
      return "NPU";
    default:
      return "unknown";
  }
}

}  // namespace

// Clears the source's handle, so that one destructor releases the value; the source's data pointer
// must not be used once the new owner is gone.
StemsOutput::StemsOutput(StemsOutput&& other) noexcept
    : api_(other.api_), value_(other.value_), data_(other.data_), count_(other.count_) {
  other.value_ = nullptr;
}

StemsOutput::~StemsOutput() {
  if (value_ != nullptr) api_->ReleaseValue(value_);
}

Result<StemsOutput> run_segment(const SeparationSession& session, float* segment) {
  const ort::Api& api = session.session->runtime().api;

  OrtMemoryInfo* raw_info = nullptr;
  TOVU_TRY(ort_check(
      api, api.CreateMemoryInfo("Cpu", ort::kDeviceAllocator, 0, ort::kMemTypeDefault, &raw_info)));
  auto release_info = [&api](OrtMemoryInfo* m) { api.ReleaseMemoryInfo(m); };
  std::unique_ptr<OrtMemoryInfo, decltype(release_info)> info(raw_info, release_info);

  static constexpr int64_t kShape[] = {1, 2, static_cast<int64_t>(kSegmentSamples)};
  OrtValue* raw_input = nullptr;
  // The tensor borrows `segment` without copying, so the buffer must outlive the run. The size is
  // in bytes: 2 x 343980 x 4 = 2751840.
  TOVU_TRY(ort_check(api, api.CreateTensorWithDataAsOrtValue(
                              info.get(), segment, 2 * kSegmentSamples * sizeof(float), kShape, 3,
                              ort::kElementFloat, &raw_input)));
  auto release_value = [&api](OrtValue* v) { api.ReleaseValue(v); };
  std::unique_ptr<OrtValue, decltype(release_value)> input(raw_input, release_value);

  const char* input_names[] = {"mix"};
  const char* output_names[] = {"stems"};
  const OrtValue* inputs[] = {input.get()};
  // A null output asks the runtime to allocate the value, which the caller then has to release.
  OrtValue* raw_output = nullptr;
  TOVU_TRY(ort_check(api, api.Run(session.session->get(), nullptr, input_names, inputs, 1,
                                  output_names, 1, &raw_output)));
  std::unique_ptr<OrtValue, decltype(release_value)> output(raw_output, release_value);

  int is_tensor = 0;
  TOVU_TRY(ort_check(api, api.IsTensor(output.get(), &is_tensor)));
  if (!is_tensor) {
    int kind = 0;
    TOVU_TRY(ort_check(api, api.GetValueType(output.get(), &kind)));
    return ort_error(fmt::format("Cannot extract a Tensor<f32> from {}", value_type_name(kind)));
  }
  const OrtMemoryInfo* where = nullptr;
  TOVU_TRY(ort_check(api, api.GetTensorMemoryInfo(output.get(), &where)));
  // The query below reports no status, hence the preset value.
  int device = ort::kDeviceCpu;
  api.MemoryInfoGetDeviceType(where, &device);
  if (device != ort::kDeviceCpu) {
    return ort_error(
        fmt::format("Cannot extract from value on device `{}`, which is not CPU accessible",
                    device_name(device)));
  }

  OrtTensorTypeAndShapeInfo* raw_shape = nullptr;
  TOVU_TRY(ort_check(api, api.GetTensorTypeAndShape(output.get(), &raw_shape)));
  auto release_shape = [&api](OrtTensorTypeAndShapeInfo* s) {
    api.ReleaseTensorTypeAndShapeInfo(s);
  };
  std::unique_ptr<OrtTensorTypeAndShapeInfo, decltype(release_shape)> shape(raw_shape,
                                                                            release_shape);
  int element_type = 0;
  TOVU_TRY(ort_check(api, api.GetTensorElementType(shape.get(), &element_type)));
  if (element_type != ort::kElementFloat) {
    return ort_error(
        fmt::format("Cannot extract Tensor<f32> from Tensor<{}>", element_type_name(element_type)));
  }
  size_t rank = 0;
  TOVU_TRY(ort_check(api, api.GetDimensionsCount(shape.get(), &rank)));
  // A rank above 4 passes; what follows uses the total number of values, not the single sizes.
  if (rank < 4) return error_from_format("stems output has {} dimensions, expected 4", rank);
  size_t count = 0;
  TOVU_TRY(ort_check(api, api.GetTensorShapeElementCount(shape.get(), &count)));
  void* data = nullptr;
  TOVU_TRY(ort_check(api, api.GetTensorMutableData(output.get(), &data)));
  // `release` hands the value over only now that nothing can fail, so the earlier error returns
  // still free it. `count` covers all dimensions: [1, 4, 2, 343980] gives 2751840 values.
  return StemsOutput(api, output.release(), static_cast<const float*>(data), count);
}

}  // namespace tovu::stems
