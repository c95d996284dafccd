#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovu::mcp_server {

// The files one tool call writes, all named after the input's file stem.
struct OutputNames {
  std::string stem;
  std::filesystem::path output;
  std::filesystem::path work_dir;
  std::filesystem::path srt_original_copy;
  std::filesystem::path srt_translated_copy;
};

// Names for dubbing `input` into `tag`. The output is `output_path` when given,
// else "<stem>_dubbed_<tag>.<ext>" beside the input, with the video's own
// extension or "wav" for sound alone. The work folder lies in `temp_dir` and is
// told apart by `input_key` (see input_key()); the subtitle copies lie beside the
// output.
//
// A stem too long for these names is cut at a character boundary: in the work
// folder's name to 200 bytes (the key tells inputs apart), and in the names
// beside the output just enough that "<stem>_dubbed_<tag>.<ext>" fits the
// file-name limit; the subtitle copies use that same cut stem, so all three
// names stay alike.
OutputNames output_names(const std::filesystem::path& input, std::string_view tag,
                         const std::optional<std::string>& output_path,
                         const std::filesystem::path& temp_dir, std::string_view input_key);

// A short hash of the input's canonical path, size and modification time, so
// that different files with one stem never share, and resume from, one work
// folder, while a retry for the same unchanged file does.
std::string input_key(const std::filesystem::path& input);

}  // namespace tovu::mcp_server
