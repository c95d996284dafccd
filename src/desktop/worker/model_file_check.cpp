#include "desktop/worker/model_file_check.h"

#include <unistd.h>

#include <cerrno>
#include <functional>

#include "common/text_file.h"
#include "desktop/worker/gguf_check.h"
#include "tensor/error.h"
#include "tensor/safetensors.h"
#include "tts/model/config.h"
#include "tts/model/config_error.h"
#include "tts/tokenizer_file.h"
#include "tts/tokenizer_json.h"
#include "tts/varint.h"

namespace tovu::desktop::worker {
namespace {

namespace fs = std::filesystem;

// Up to `n` bytes from `pos` on; fewer only at the end of the data.
using ReadAt = std::function<Result<std::string>(uint64_t pos, size_t n)>;

// Walks the fields of a protobuf message that fills `size` bytes: every tag
// and length must be whole and every field must end inside the message, the
// last one exactly at its end. `required` is a length-delimited field the
// message must hold.
Status<> check_protobuf_framing(const ReadAt& read_at, uint64_t size, uint64_t required) {
  constexpr uint64_t kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5;
  constexpr size_t kMaxVarint = 10;
  uint64_t pos = 0;
  bool has_required = false;
  while (pos < size) {
    // A tag and a length: two varints at most.
    TOVU_ASSIGN(const std::string head, read_at(pos, 2 * kMaxVarint));
    auto tag = tts::read_varint(head, 0);
    if (!tag) return error_from_format("a field tag is cut off at byte {}", pos);
    const uint64_t field = tag->value >> 3, wire = tag->value & 7;
    if (field == 0) return error_from_format("a field numbered 0 at byte {}", pos);
    uint64_t length = 0;
    size_t value_at = tag->next;
    if (wire == kVarint || wire == kLengthDelimited) {
      auto v = tts::read_varint(head, tag->next);
      if (!v) return error_from_format("field {} is cut off at byte {}", field, pos);
      value_at = v->next;
      length = wire == kLengthDelimited ? v->value : 0;
    } else if (wire == kFixed64) {
      length = 8;
    } else if (wire == kFixed32) {
      length = 4;
    } else {
      return error_from_format("field {} at byte {} has wire type {}", field, pos, wire);
    }
    const uint64_t start = pos + value_at;
    if (start > size || length > size - start) {
      return error_from_format("field {} at byte {} runs past the end of the file ({} bytes)",
                               field, pos, size);
    }
    has_required = has_required || (field == required && wire == kLengthDelimited);
    pos = start + length;
  }
  if (!has_required) return error_from_format("field {} is missing", required);
  return {};
}

Status<> check_onnx(const fs::path& path) {
  TOVU_ASSIGN(const int fd, open_regular_file(path));
  std::error_code ec;
  const uint64_t size = fs::file_size(path, ec);
  if (ec) {
    ::close(fd);
    return wrap_io_error(ec.value());
  }
  ReadAt read_at = [fd](uint64_t pos, size_t n) -> Result<std::string> {
    std::string bytes(n, '\0');
    ssize_t got = ::pread(fd, bytes.data(), n, static_cast<off_t>(pos));
    if (got < 0) return wrap_io_error(errno);
    bytes.resize(static_cast<size_t>(got));
    return bytes;
  };
  // The model's graph is field 7.
  Status<> framed = check_protobuf_framing(read_at, size, 7);
  ::close(fd);
  if (!framed) return error_with_context("not a whole ONNX model", std::move(framed).error());
  return {};
}

Status<> check_safetensors(const fs::path& path) {
  // Mapping reads no more than the header; the check is that the tensors it
  // lists cover the data exactly.
  auto mapped = tensor::map_safetensors(path);
  if (!mapped) return tensor::wrap_tensor_error(std::move(mapped).error());
  return {};
}

Status<> check_config(const fs::path& path) {
  TOVU_ASSIGN(const std::string text, read_text_file(path));
  auto config = tts::model::deserialize_config(text);
  if (!config) return tts::model::wrap_yaml_error(config.error());
  return {};
}

Status<> check_tokenizer(const fs::path& path) {
  TOVU_ASSIGN(const std::string bytes, read_file_bytes(path));
  TOVU_TRY(tts::load_tokenizer(bytes));
  // The SentencePiece reader takes what it can of a cut-off file; its framing
  // shows whether the file is whole. Field 1 holds the pieces.
  if (tts::read_tokenizer_json(bytes)) return {};
  ReadAt read_at = [&bytes](uint64_t pos, size_t n) -> Result<std::string> {
    return bytes.substr(pos, n);
  };
  Status<> framed = check_protobuf_framing(read_at, bytes.size(), 1);
  if (!framed) {
    return error_with_context("not a whole SentencePiece model", std::move(framed).error());
  }
  return {};
}

}  // namespace

Status<> check_model_file(const fs::path& path, std::string_view file_name) {
  if (file_name.ends_with(".safetensors")) return check_safetensors(path);
  if (file_name == "config.yaml") return check_config(path);
  if (file_name == "tokenizer.model") return check_tokenizer(path);
  if (file_name.ends_with(".gguf")) return check_gguf_file(path);
  if (file_name.ends_with(".onnx")) return check_onnx(path);
  return {};
}

}  // namespace tovu::desktop::worker
