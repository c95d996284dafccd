/*
 * Compares the planned names with the file system and returns the first problem as a message. The
 * folder is checked before the files in it, since the later checks rely on it being there. Nothing
 * is created, so the answer describes only the moment of the call.
 */
#include "mcp_server/output_checks.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.h"

namespace tovu::mcp_server {
namespace {

namespace fs = std::filesystem;

std::string text(const fs::path& p) { return utf8_lossy(p.string()); }

// Whether two paths name one file: the same device and inode where both
// exist (a hard or symbolic link, "./" and ".." included), else the same
// canonical path.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    // Inode numbers are unique only within one device, so both values must match.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  std::error_code ea, eb;
  // An output often does not exist yet, and weakly_canonical accepts missing last parts. An error
  // on either side counts as different files.
  const fs::path ca = fs::weakly_canonical(a, ea), cb = fs::weakly_canonical(b, eb);
  return !ea && !eb && ca == cb;
}

}  // namespace

std::optional<std::string> output_problem(const fs::path& input, const OutputNames& names) {
  const fs::path& output = names.output;
  std::error_code ec;
  // A trailing slash leaves no file name, so "/out/" is refused even if no such folder exists.
  if (!output.has_filename() || fs::is_directory(output, ec)) {
    return "the output is a folder, not a file: " + text(output);
  }
  // A bare "x.mp4" has no parent path and lands in the current folder.
  const fs::path folder = output.has_parent_path() ? output.parent_path() : fs::path(".");
  if (!fs::is_directory(folder, ec)) return "output folder not found: " + text(folder);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return "output folder is not writable: " + text(folder);
  }
  if (same_file(output, input)) {
    return "the output is the input file itself, and writing it would destroy the original: " +
           text(output);
  }
  for (const fs::path& srt : {names.srt_original_copy, names.srt_translated_copy}) {
    if (same_file(srt, input)) {
      return "a subtitle file would be written over the input file: " + text(srt) +
             "; choose an output_path in another folder";
    }
    // For example, input "/v/talk.mp4" with tag "es" and output "/v/talk.es.srt" collides with the
    // translated subtitles.
    if (same_file(srt, output)) {
      return "the output would be overwritten by a subtitle file of the same name: " + text(output);
    }
  }
  // The result is -1 when there is no fixed limit or the query fails, and the length check is then
  // skipped.
  const long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  const size_t length = output.filename().string().size();
  if (longest > 0 && length > static_cast<size_t>(longest)) {
    return fmt::format(
        "the output's file name is too long for its file system ({} bytes, at most {}): {}", length,
        longest, text(output));
  }
  return std::nullopt;
}

}  // namespace tovu::mcp_server
