/*
 * Puts together what the server tells its clients: its name, version and instructions, and the one
 * dubbing tool with the schema of its arguments. make_server_description combines the fixed texts
 * with the caller's handler, and the server later announces the former and calls the latter. The
 * texts are read by the client's model, so their wording affects how the tool gets called.
 */
#include "mcp_server/server_description.h"

#include "mcp_server/tool_languages.h"

namespace tovu::mcp_server {
namespace {

// The languages are spelled out here by hand, so a change to the language table does not reach
// this text or the voice list below.
constexpr char kInstructions[] =
    "Quillmere Tovu replaces the spoken voice track of a video with a translated one (Spanish, "
    "French, German, Italian, Portuguese), keeping the music and the video itself untouched. "
    "Everything runs locally on this machine; nothing is uploaded. Dubbing runs at roughly real "
    "time, so a 10-minute video takes on the order of 10 minutes. Pass absolute file paths.";

constexpr char kToolDescription[] =
    "Dub an English-language video (or audio file) into another language: the speech is "
    "transcribed, translated, and re-spoken in a natural voice, mixed over the original "
    "background sound. Also writes original and translated subtitles (.srt) next to the output. "
    "Runs fully offline. Returns the output paths.";

constexpr char kVoiceDescription[] =
    R"(Voice name: "alba" (default) or the language's native voice ("lola" es, "juergen" de, )"
    R"("estelle" fr, "giovanni" it, "rafael" pt).)";

JsonValue string_property(std::string description) {
  return JsonValue::Object{{"type", "string"}, {"description", std::move(description)}};
}

// Describes the arguments as a JSON Schema. The list of tags comes from the language table, so it
// follows changes there. Only "path" and "to" are required; the descriptions of the other two
// state their defaults.
JsonValue input_schema() {
  return JsonValue::Object{
      {"type", "object"},
      {"properties",
       JsonValue::Object{
           {"path", string_property("Absolute path of the video or audio file.")},
           {"to", string_property("Target language tag, one of: " + tool_language_tags() +
                                  ". Use the tag, not the name.")},
           {"voice", string_property(kVoiceDescription)},
           {"output_path",
            string_property("Where to write the dubbed video. Default: next to the input as "
                            "name_dubbed_<lang>.<ext>.")},
       }},
      {"required", JsonValue::Array{"path", "to"}},
  };
}

}  // namespace

ServerDescription make_server_description(ToolHandler handler) {
  ServerDescription d;
  // Clients must call the tool by exactly this name, which the server compares before it runs the
  // handler.
  d.tools.push_back({"tovu_video", kToolDescription, input_schema()});
  d.name = "quillmere-tovu";
  d.version = "0.1.0";
  d.instructions = kInstructions;
  d.handler = std::move(handler);
  return d;
}

}  // namespace tovu::mcp_server
