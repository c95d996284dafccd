#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "stems/ort_api.h"

namespace tovu::stems {

struct OrtRuntime;

// One input or output of a model. Tensors (dense or sparse) carry their element
// type and sizes, -1 where the model leaves a size free; other kinds only
// their kind.
struct ValueDescription {
  std::string name;
  ort::OnnxType kind = ort::kOnnxUnknown;
  int element_type = 0;
  std::vector<int64_t> dimensions;

  bool is_tensor() const { return kind == ort::kOnnxTensor || kind == ort::kOnnxSparseTensor; }
};

// An inference session, released with its last reference.
class SessionHandle {
 public:
  SessionHandle(const OrtRuntime* runtime, OrtSession* session)
      : runtime_(runtime), session_(session) {}
  SessionHandle(const SessionHandle&) = delete;
  SessionHandle& operator=(const SessionHandle&) = delete;
  ~SessionHandle();

  const OrtRuntime& runtime() const { return *runtime_; }
  OrtSession* get() const { return session_; }

 private:
  const OrtRuntime* runtime_;
  OrtSession* session_;
};

// One loaded separation model.
struct SeparationSession {
  std::shared_ptr<SessionHandle> session;
  std::vector<ValueDescription> inputs;
  std::vector<ValueDescription> outputs;
};

// The thread count a session's own pool is given: none (the runtime's default)
// unless the process may run on fewer CPUs than the machine has, as in a
// container's cpuset; then one per CPU it may use.
std::optional<int> separation_thread_count();

// Loads one model file into an inference session with the runtime's automatic
// device selection and layout-level graph optimisation. The WebGPU provider is
// not built in: asking for it is refused.
Result<SeparationSession> load_separator(const std::filesystem::path& path, bool webgpu);

}  // namespace tovu::stems
