/*
 * Runs the request loop of a JSON-RPC tool server over two file descriptors. run_server reads a
 * line, checks and parses it, and passes the message to serve_message, which picks the answer by
 * method name and writes it before the next line is read. Tool calls run inside that same loop, so
 * a long one holds up all later requests. No state is kept between messages: a tool call is served
 * even if the client never sent "initialize".
 */
#include "mcp_server/server.h"

#include <string>
#include <string_view>

#include "common/text.h"
#include "mcp_server/line_reader.h"
#include "mcp_server/reply_writer.h"

namespace tovu::mcp_server {
namespace {

constexpr char kDefaultProtocolVersion[] = "2025-06-18";

// A missing member and one that is not text both give an empty view. The view points into
// `object`, which must outlive it; call_tool makes its own copy of the name.
std::string_view string_member(const JsonValue& object, std::string_view key) {
  const JsonValue* member = object.find(key);
  const std::string* text = member ? member->as_string() : nullptr;
  return text ? std::string_view(*text) : std::string_view();
}

JsonValue initialize_result(const ServerDescription& d, const JsonValue& params) {
  // Whatever version the client asks for is echoed; only a non-text one falls back.
  const JsonValue* member = params.find("protocolVersion");
  const std::string* asked = member ? member->as_string() : nullptr;
  return JsonValue::Object{
      {"capabilities", JsonValue::Object{{"tools", JsonValue::Object{{"listChanged", false}}}}},
      {"instructions", d.instructions},
      {"protocolVersion", asked ? *asked : std::string(kDefaultProtocolVersion)},
      {"serverInfo", JsonValue::Object{{"name", d.name}, {"version", d.version}}},
  };
}

JsonValue tools_list_result(const ServerDescription& d) {
  JsonValue::Array tools;
  for (const auto& tool : d.tools) {
    tools.push_back(JsonValue::Object{{"description", tool.description},
                                      {"inputSchema", tool.input_schema},
                                      {"name", tool.name}});
  }
  return JsonValue::Object{{"tools", std::move(tools)}};
}

void call_tool(const ServerDescription& d, const JsonValue& id, const JsonValue& params,
               int out_fd) {
  std::string name(string_member(params, "name"));
  bool known = false;
  // The name must match an announced tool exactly before the handler sees it. An unknown one is a
  // protocol error with JSON-RPC's "invalid params" code, while a tool's own failure travels as a
  // normal result with isError set.
  for (const auto& tool : d.tools) known = known || tool.name == name;
  if (!known) {
    write_error(out_fd, id, -32602, "unknown tool: " + name);
    return;
  }
  // Left-out arguments become an empty object; an explicit null is passed to the handler as it is.
  const JsonValue* given = params.find("arguments");
  JsonValue arguments = given ? *given : JsonValue(JsonValue::Object{});
  ToolResult result = d.handler(name, std::move(arguments));
  // The text may carry file names or system messages that are not UTF-8.
  JsonValue content =
      JsonValue::Array{JsonValue::Object{{"text", utf8_lossy(result.text)}, {"type", "text"}}};
  write_result(out_fd, id,
               JsonValue::Object{{"content", std::move(content)}, {"isError", result.is_error}});
}

void serve_message(const ServerDescription& d, const JsonValue& message, int out_fd) {
  if (!message.as_object()) return;  // batches and scalars get no reply
  std::string_view method = string_member(message, "method");
  const JsonValue* id = message.find("id");
  if (!id || id->is_null()) return;  // a notification: nothing is run
  const JsonValue* given = message.find("params");
  const JsonValue params = given ? *given : JsonValue();

  // The order of these tests has no effect, as each compares the whole name. A request whose
  // method is missing or not text ends in the last branch and is still answered, since it has an
  // id.
  if (method == "initialize") {
    write_result(out_fd, *id, initialize_result(d, params));
  } else if (method == "tools/list") {
    write_result(out_fd, *id, tools_list_result(d));
  } else if (method == "tools/call") {
    call_tool(d, *id, params, out_fd);
  } else if (method == "ping") {
    write_result(out_fd, *id, JsonValue::Object{});
  } else if (method == "prompts/list") {
    write_result(out_fd, *id, JsonValue::Object{{"prompts", JsonValue::Array{}}});
  } else if (method == "resources/list") {
    write_result(out_fd, *id, JsonValue::Object{{"resources", JsonValue::Array{}}});
  } else {
    write_error(out_fd, *id, -32601, "method not found: " + std::string(method));
  }
}

}  // namespace

void run_server(const ServerDescription& description, int in_fd, int out_fd) {
  LineReader reader(in_fd);
  while (auto line = reader.next_line()) {
    // Ends the session without a reply, unlike malformed JSON, which is answered and skipped.
    if (!is_valid_utf8(*line)) return;
    std::string_view text = *line;
    if (text.ends_with('\n')) {
      // The line feed goes first, then a carriage return before it, so "{}\r\n" is parsed as "{}".
      // A last line without a line feed is taken as it stands.
      text.remove_suffix(1);
      if (text.ends_with('\r')) text.remove_suffix(1);
    }
    // Blank lines are passed over silently; the parser would otherwise answer them with an error.
    if (trim_white_space(text).empty()) continue;
    auto parsed = parse_json(text);
    if (!parsed) {
      // The id is null because none can be read from a line that did not parse.
      write_error(out_fd, nullptr, -32700, "parse error: " + parsed.error().text());
      continue;
    }
    serve_message(description, *parsed, out_fd);
  }
}

}  // namespace tovu::mcp_server
