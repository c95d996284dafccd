#include "mcp_server/reply_writer.h"

#include <algorithm>
#include <string>

#include "common/json_writer.h"
#include "platform/fd_write.h"

namespace tovu::mcp_server {
namespace {

void sort_keys(JsonValue& value) {
  if (auto* array = std::get_if<JsonValue::Array>(&value.data())) {
    for (auto& element : *array) sort_keys(element);
  } else if (auto* object = std::get_if<JsonValue::Object>(&value.data())) {
    // std::string compares bytes as unsigned, which is code point order in UTF-8.
    std::sort(object->begin(), object->end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& member : *object) sort_keys(member.second);
  }
}

void write_reply(int out_fd, JsonValue reply) {
  sort_keys(reply);
  std::string line = json_compact(reply);
  line += '\n';
  // Written straight to the descriptor: nothing is buffered, so every reply is
  // flushed as it is written.
  platform::write_all(out_fd, line);
}

}  // namespace

void write_result(int out_fd, const JsonValue& id, JsonValue result) {
  write_reply(out_fd,
              JsonValue::Object{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
}

void write_error(int out_fd, const JsonValue& id, int64_t code, std::string_view message) {
  write_reply(out_fd, JsonValue::Object{
                          {"error", JsonValue::Object{{"code", code}, {"message", message}}},
                          {"id", id},
                          {"jsonrpc", "2.0"},
                      });
}

}  // namespace tovu::mcp_server
