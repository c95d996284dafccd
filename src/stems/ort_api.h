/*
 * Calls ONNX Runtime through typed methods, each of which picks one slot of the function table,
 * casts it to the matching signature and forwards its arguments. A caller gets the table from
 * ApiBase::get_api and wraps it in Api, which holds just the pointer and so is cheap to copy.
 * Objects come back as opaque handles through out parameters, and a call that can fail returns a
 * status that is null on success. The usual path runs from environment and session options to a
 * session, then through input tensors and Run to the output data.
 */
#pragma once

#include <cstddef>
#include <cstdint>

// Our own declaration of the part of ONNX Runtime's C interface the separation
// uses. The library exports one entry, OrtGetApiBase; everything else is read
// from the function table it returns, by index (the table only ever grows).

struct OrtStatus;
// The handle types stay incomplete, so code here can only pass their pointers on. They sit in the
// global namespace, apart from the wrapper's own names.
struct OrtEnv;
struct OrtSessionOptions;
struct OrtSession;
struct OrtAllocator;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtMemoryInfo;
struct OrtValue;
struct OrtRunOptions;

namespace tovu::stems::ort {

// The table version the separation is written against.
inline constexpr uint32_t kApiVersion = 27;

// What kind of value a model input, output or OrtValue holds. The numbers are part of the
// library's binary interface; the getters write them through a plain int pointer.
enum OnnxType : int {
  kOnnxUnknown = 0,
  kOnnxTensor = 1,
  kOnnxSequence = 2,
  kOnnxMap = 3,
  kOnnxOpaque = 4,
  kOnnxSparseTensor = 5,
  kOnnxOptional = 6,
};

// Enum values of the C interface, passed as plain int, so their numbers must stay equal to the
// library's.
inline constexpr int kElementFloat = 1;
inline constexpr int kLoggingVerbose = 0;
inline constexpr int kEpPolicyMaxEfficiency = 5;
inline constexpr int kGraphOptimizationLayout = 3;
inline constexpr int kDeviceAllocator = 0;
inline constexpr int kMemTypeDefault = 0;
inline constexpr int kDeviceCpu = 0;

using LoggingFunction = void (*)(void* param, int severity, const char* category, const char* logid,
                                 const char* code_location, const char* message);

// Mirrors the struct that OrtGetApiBase returns, so the order of the two pointers is fixed.
// get_api gives null for a version the library does not offer, while the version string can be
// read even then.
struct ApiBase {
  const void* (*get_api)(uint32_t version);
  const char* (*get_version_string)();
};

// Typed access to the function table.
class Api {
 public:
  // The table must be non-null and outlive this object, since it is neither checked nor copied.
  explicit Api(const void* table) : table_(static_cast<const void* const*>(table)) {}

  // The text belongs to the status, so it must be used or copied before ReleaseStatus.
  const char* GetErrorMessage(const OrtStatus* s) const {
    return at<const char* (*)(const OrtStatus*)>(2)(s);
  }
  void ReleaseStatus(OrtStatus* s) const { at<void (*)(OrtStatus*)>(93)(s); }

  // The logger and its param are kept by the environment and may be called for as long as it
  // lives.
  OrtStatus* CreateEnvWithCustomLogger(LoggingFunction logger, void* param, int level,
                                       const char* logid, OrtEnv** out) const {
    return at<OrtStatus* (*)(LoggingFunction, void*, int, const char*, OrtEnv**)>(4)(
        logger, param, level, logid, out);
  }

  OrtStatus* CreateSessionOptions(OrtSessionOptions** out) const {
    return at<OrtStatus* (*)(OrtSessionOptions**)>(10)(out);
  }
  // The options may be released once CreateSession has returned; the session does not need them
  // afterwards.
  void ReleaseSessionOptions(OrtSessionOptions* o) const {
    at<void (*)(OrtSessionOptions*)>(100)(o);
  }
  OrtStatus* SessionOptionsSetEpSelectionPolicy(OrtSessionOptions* o, int policy) const {
    return at<OrtStatus* (*)(OrtSessionOptions*, int)>(305)(o, policy);
  }
  OrtStatus* SetSessionGraphOptimizationLevel(OrtSessionOptions* o, int level) const {
    return at<OrtStatus* (*)(OrtSessionOptions*, int)>(23)(o, level);
  }
  // A count of 0 leaves the choice of thread number to the runtime.
  OrtStatus* SetIntraOpNumThreads(OrtSessionOptions* o, int threads) const {
    return at<OrtStatus* (*)(OrtSessionOptions*, int)>(24)(o, threads);
  }

  // The path is a plain char string, which is the library's path type outside Windows.
  OrtStatus* CreateSession(const OrtEnv* env, const char* path, const OrtSessionOptions* o,
                           OrtSession** out) const {
    return at<OrtStatus* (*)(const OrtEnv*, const char*, const OrtSessionOptions*, OrtSession**)>(
        7)(env, path, o, out);
  }
  void ReleaseSession(OrtSession* s) const { at<void (*)(OrtSession*)>(95)(s); }

  // The default allocator is shared and owned by the runtime, so there is nothing to release.
  OrtStatus* GetAllocatorWithDefaultOptions(OrtAllocator** out) const {
    return at<OrtStatus* (*)(OrtAllocator**)>(78)(out);
  }
  OrtStatus* AllocatorFree(OrtAllocator* a, void* p) const {
    return at<OrtStatus* (*)(OrtAllocator*, void*)>(76)(a, p);
  }

  OrtStatus* SessionGetInputCount(const OrtSession* s, size_t* out) const {
    return at<OrtStatus* (*)(const OrtSession*, size_t*)>(30)(s, out);
  }
  OrtStatus* SessionGetOutputCount(const OrtSession* s, size_t* out) const {
    return at<OrtStatus* (*)(const OrtSession*, size_t*)>(31)(s, out);
  }
  // The name is allocated from the given allocator and must go back through AllocatorFree with
  // that same allocator. The index runs from 0 to one below SessionGetInputCount.
  OrtStatus* SessionGetInputName(const OrtSession* s, size_t i, OrtAllocator* a, char** out) const {
    return at<OrtStatus* (*)(const OrtSession*, size_t, OrtAllocator*, char**)>(36)(s, i, a, out);
  }
  OrtStatus* SessionGetOutputName(const OrtSession* s, size_t i, OrtAllocator* a,
                                  char** out) const {
    return at<OrtStatus* (*)(const OrtSession*, size_t, OrtAllocator*, char**)>(37)(s, i, a, out);
  }
  // The caller owns the type info and ends it with ReleaseTypeInfo.
  OrtStatus* SessionGetInputTypeInfo(const OrtSession* s, size_t i, OrtTypeInfo** out) const {
    return at<OrtStatus* (*)(const OrtSession*, size_t, OrtTypeInfo**)>(33)(s, i, out);
  }
  OrtStatus* SessionGetOutputTypeInfo(const OrtSession* s, size_t i, OrtTypeInfo** out) const {
    return at<OrtStatus* (*)(const OrtSession*, size_t, OrtTypeInfo**)>(34)(s, i, out);
  }
  void ReleaseTypeInfo(OrtTypeInfo* t) const { at<void (*)(OrtTypeInfo*)>(98)(t); }

  OrtStatus* GetOnnxTypeFromTypeInfo(const OrtTypeInfo* t, int* out) const {
    return at<OrtStatus* (*)(const OrtTypeInfo*, int*)>(56)(t, out);
  }
  // The result is a view into the type info: it must not be released and ends with its owner. It
  // is null when the type is not a tensor, so GetOnnxTypeFromTypeInfo is worth asking first.
  OrtStatus* CastTypeInfoToTensorInfo(const OrtTypeInfo* t,
                                      const OrtTensorTypeAndShapeInfo** out) const {
    return at<OrtStatus* (*)(const OrtTypeInfo*, const OrtTensorTypeAndShapeInfo**)>(55)(t, out);
  }
  OrtStatus* GetTensorElementType(const OrtTensorTypeAndShapeInfo* i, int* out) const {
    return at<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int*)>(60)(i, out);
  }
  OrtStatus* GetDimensionsCount(const OrtTensorTypeAndShapeInfo* i, size_t* out) const {
    return at<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, size_t*)>(61)(i, out);
  }
  // The caller provides room for n values, with n taken from GetDimensionsCount. A dimension that
  // the model leaves open reads as -1.
  OrtStatus* GetDimensions(const OrtTensorTypeAndShapeInfo* i, int64_t* dims, size_t n) const {
    return at<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int64_t*, size_t)>(62)(i, dims, n);
  }
  // The product of the dimensions: a shape of 2 x 3 x 4 gives 24.
  OrtStatus* GetTensorShapeElementCount(const OrtTensorTypeAndShapeInfo* i, size_t* out) const {
    return at<OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, size_t*)>(64)(i, out);
  }

  OrtStatus* CreateMemoryInfo(const char* name, int allocator_type, int id, int mem_type,
                              OrtMemoryInfo** out) const {
    return at<OrtStatus* (*)(const char*, int, int, int, OrtMemoryInfo**)>(68)(name, allocator_type,
                                                                               id, mem_type, out);
  }
  void ReleaseMemoryInfo(OrtMemoryInfo* m) const { at<void (*)(OrtMemoryInfo*)>(94)(m); }
  // The tensor wraps the caller's memory without copying it, so data must stay alive and in place
  // until the value is released. The size is in bytes, not elements: a float tensor of shape 2 x 3
  // needs 24.
  OrtStatus* CreateTensorWithDataAsOrtValue(const OrtMemoryInfo* info, void* data, size_t bytes,
                                            const int64_t* shape, size_t rank, int type,
                                            OrtValue** out) const {
    return at<OrtStatus* (*)(const OrtMemoryInfo*, void*, size_t, const int64_t*, size_t, int,
                             OrtValue**)>(49)(info, data, bytes, shape, rank, type, out);
  }

  // Names and values are parallel arrays, matched by position. An output slot that is null on
  // entry is filled with a value the runtime allocates, which the caller then owns and passes to
  // ReleaseValue. Null options select the defaults.
  OrtStatus* Run(OrtSession* s, const OrtRunOptions* options, const char* const* input_names,
                 const OrtValue* const* inputs, size_t input_count, const char* const* output_names,
                 size_t output_count, OrtValue** outputs) const {
    return at<OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const*,
                             const OrtValue* const*, size_t, const char* const*, size_t,
                             OrtValue**)>(9)(s, options, input_names, inputs, input_count,
                                             output_names, output_count, outputs);
  }

  OrtStatus* IsTensor(const OrtValue* v, int* out) const {
    return at<OrtStatus* (*)(const OrtValue*, int*)>(50)(v, out);
  }
  OrtStatus* GetValueType(const OrtValue* v, int* out) const {
    return at<OrtStatus* (*)(const OrtValue*, int*)>(67)(v, out);
  }
  // The memory info is borrowed from the value and must not go to ReleaseMemoryInfo, unlike one
  // made by CreateMemoryInfo.
  OrtStatus* GetTensorMemoryInfo(const OrtValue* v, const OrtMemoryInfo** out) const {
    return at<OrtStatus* (*)(const OrtValue*, const OrtMemoryInfo**)>(194)(v, out);
  }
  void MemoryInfoGetDeviceType(const OrtMemoryInfo* m, int* out) const {
    at<void (*)(const OrtMemoryInfo*, int*)>(225)(m, out);
  }
  // Unlike the view from CastTypeInfoToTensorInfo, this object is the caller's and needs
  // ReleaseTensorTypeAndShapeInfo.
  OrtStatus* GetTensorTypeAndShape(const OrtValue* v, OrtTensorTypeAndShapeInfo** out) const {
    return at<OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo**)>(65)(v, out);
  }
  void ReleaseTensorTypeAndShapeInfo(OrtTensorTypeAndShapeInfo* i) const {
    at<void (*)(OrtTensorTypeAndShapeInfo*)>(99)(i);
  }
  // The pointer leads into the value's own storage and is valid only until ReleaseValue. It can be
  // read directly only when the tensor lies in CPU memory, which GetTensorMemoryInfo and
  // MemoryInfoGetDeviceType tell.
  OrtStatus* GetTensorMutableData(OrtValue* v, void** out) const {
    return at<OrtStatus* (*)(OrtValue*, void**)>(51)(v, out);
  }
  void ReleaseValue(OrtValue* v) const { at<void (*)(OrtValue*)>(96)(v); }

 private:
  // The compiler cannot match Fn against the slot, so index and signature must change together: a
  // wrong pair still compiles and calls some other function. The const_cast is needed because
  // reinterpret_cast may not drop const.
  template <typename Fn>
  Fn at(size_t index) const {
    return reinterpret_cast<Fn>(const_cast<void*>(table_[index]));
  }
  const void* const* table_;
};

}  // namespace tovu::stems::ort
