#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace tovu {

// Files written here are complete whenever they exist: each is written under its part
// name in the same folder and renamed into place once flushed to disk, so a
// killed run never leaves a half-written file that a later run takes as done.

// "dir/name.part.ext" for "dir/name.ext" (the extension is kept so tools that
// pick the format from it, such as ffmpeg, still do).
std::filesystem::path part_path(const std::filesystem::path& target);

// Whether `path` names a part file, of part_path() or of UniquePartFile.
bool is_part_path(const std::filesystem::path& path);

// Flushes the finished part file of `target` to disk and renames it into place.
// Fails with the operating-system error of the failing step.
Status<> commit_part_file(const std::filesystem::path& target);

// Writes `bytes` as the whole content of `target` through its part file.
Status<> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// Like write_file_atomic, but never replaces: fails with EEXIST when `target`
// exists by the time the complete file would be put in place.
Status<> write_new_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// Like write_file_atomic, for a file the user or another program owns: a
// symbolic link is written through to the file it names (a dangling one
// included), and the new content keeps the old file's permission bits, which
// its part file has before the first byte is written. A new file gets the
// permissions any new file of the user's would get.
Status<> replace_file_contents(const std::filesystem::path& path, std::string_view bytes);

// A part file being written; renamed onto its target by commit(). A file that
// is dropped uncommitted, or whose commit fails, is removed.
class AtomicFile {
 public:
  static Result<AtomicFile> create(const std::filesystem::path& target);
  // A new part file that has exactly `mode` from the start; one left over from
  // an earlier attempt is replaced, never written through.
  static Result<AtomicFile> create(const std::filesystem::path& target, mode_t mode);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();

  Status<> write(std::string_view bytes);
  Status<> commit();
  // Puts the file in place only when nothing exists at the target.
  Status<> commit_new();

 private:
  AtomicFile(std::filesystem::path target, int fd) : target_(std::move(target)), fd_(fd) {}
  void discard();
  Status<> commit_with(unsigned rename_flags);

  std::filesystem::path target_;
  int fd_ = -1;
};

// A uniquely named, exclusively created file beside `target`
// ("name.XXXXXX.part.ext", the extension kept, the name shortened where it would
// pass the file-name limit), for outputs in folders that are not ours: no file
// already there is overwritten or moved away. commit() renames it onto the
// target; it is removed when dropped uncommitted.
//
// With a `record` file, the chosen path is written there before the file is
// created and the record is removed with the file or once it is committed, so
// remove_recorded_part_file() can clear what a killed process left behind.
class UniquePartFile {
 public:
  static Result<UniquePartFile> create(const std::filesystem::path& target,
                                       const std::filesystem::path& record = {});

  UniquePartFile(UniquePartFile&& other) noexcept;
  UniquePartFile& operator=(UniquePartFile&&) = delete;
  ~UniquePartFile();

  const std::filesystem::path& path() const { return path_; }
  Status<> commit();

 private:
  UniquePartFile(std::filesystem::path path, std::filesystem::path target,
                 std::filesystem::path record)
      : path_(std::move(path)), target_(std::move(target)), record_(std::move(record)) {}
  void forget_record() const;

  std::filesystem::path path_;
  std::filesystem::path target_;
  std::filesystem::path record_;
};

// Removes the part file that `record` names, if any, and the record itself.
void remove_recorded_part_file(const std::filesystem::path& record);

}  // namespace tovu
