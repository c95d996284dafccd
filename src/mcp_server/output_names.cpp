/*
 * Joins the input's stem, a tag and a key into the paths of one tool call. The stem is cut
 * separately for the work folder and for the names beside the output, as their fixed parts differ
 * in length. The key hashes the input's path and metadata, not its content, so its cost does not
 * grow with the file.
 */
#include "mcp_server/output_names.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <climits>

#include "common/text.h"
#include "pipeline/ffmpeg.h"

namespace tovu::mcp_server {

namespace fs = std::filesystem;

namespace {

constexpr size_t kWorkStemBytes = 200;

}  // namespace

OutputNames output_names(const fs::path& input, std::string_view tag,
                         const std::optional<std::string>& output_path, const fs::path& temp_dir,
                         std::string_view input_key) {
  OutputNames names;
  names.stem = input.has_filename() ? utf8_lossy(input.stem().string()) : std::string();
  const std::string ext =
      pipeline::is_video_path(input) ? pipeline::lower_extension(input) : std::string("wav");
  const std::string dubbed_suffix = fmt::format("_dubbed_{}.{}", tag, ext);
  // For "_dubbed_es.mp4", 14 bytes, a limit of 255 leaves 241 for the stem. The comparison keeps
  // the unsigned subtraction from wrapping round when the suffix alone exceeds the limit.
  const std::string stem(
      utf8_cut(names.stem, NAME_MAX > dubbed_suffix.size() ? NAME_MAX - dubbed_suffix.size() : 0));
  names.output =
      output_path ? fs::path(*output_path) : input.parent_path() / (stem + dubbed_suffix);
  names.work_dir = temp_dir / fmt::format("quillmere-tovu-mcp-{}-{}-{}",
                                          utf8_cut(names.stem, kWorkStemBytes), tag, input_key);
  const fs::path out_dir = names.output.parent_path();
  names.srt_original_copy = out_dir / (stem + ".original.srt");
  names.srt_translated_copy = out_dir / fmt::format("{}.{}.srt", stem, tag);
  return names;
}

std::string input_key(const fs::path& input) {
  std::error_code ec;
  fs::path canonical = fs::canonical(input, ec);
  if (ec) canonical = fs::absolute(input, ec);
  struct stat st {};
  ::stat(input.c_str(), &st);
  const std::string identity =
      fmt::format("{}\n{}\n{}.{:09}", canonical.string(), static_cast<uint64_t>(st.st_size),
                  static_cast<int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
  // 64-bit FNV-1a: stable across builds and runs, which std::hash is not promised to be.
  uint64_t hash = 0xcbf29ce484222325u;
  for (unsigned char c : identity) {
    hash ^= c;
    hash *= 0x100000001b3u;
  }
  // Dropping the low 16 bits leaves 48, which fill exactly twelve hex digits with leading zeros
  // kept.
  return fmt::format("{:012x}", hash >> 16);
}

}  // namespace tovu::mcp_server
