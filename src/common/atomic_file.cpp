/*
 * Replaces files by writing a part file beside the target, flushing it to disk and renaming it
 * over the target. AtomicFile keeps the part file's descriptor open from create() through write()
 * to a commit, and a descriptor of -1 marks it as finished or moved from. UniquePartFile instead
 * claims a random name and leaves the writing to others by path; an empty path marks it as
 * finished. Both destructors remove whatever was not committed, which is why the functions here
 * can return early on an error without cleaning up.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "common/text.h"

namespace tovu {

namespace fs = std::filesystem;

// The name depends on the target alone, so commit_part_file() can find a file that another program
// wrote. Without an extension, "README" gives "README.part".
fs::path part_path(const fs::path& target) {
  fs::path name = target.stem();
  name += ".part";
  name += target.extension();
  return target.parent_path() / name;
}

bool is_part_path(const fs::path& path) {
  const fs::path name = path.filename();
  // The first test matches "out.part.mp4" and "out.Ab12Cd.part.mp4", whose stems end in ".part";
  // the second matches names without an extension, such as "README.part".
  return name.stem().extension() == ".part" || name.extension() == ".part";
}

namespace {

// Takes over `fd` and closes it on each path. The error code is saved first because close() may
// overwrite errno.
Status<> sync_and_close(int fd) {
  if (::fsync(fd) != 0) {
    int code = errno;
    ::close(fd);
    return wrap_io_error(code);
  }
  if (::close(fd) != 0) return wrap_io_error(errno);
  return {};
}

// With `flags` 0 an existing target is replaced; RENAME_NOREPLACE makes that fail with EEXIST. A
// failed rename removes the part file.
Status<> rename_part(const fs::path& part, const fs::path& target, unsigned flags = 0) {
  if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, target.c_str(), flags) != 0) {
    int code = errno;
    ::unlink(part.c_str());
    return wrap_io_error(code);
  }
  return {};
}

Status<> commit_file(const fs::path& part, const fs::path& target) {
  // A read-only descriptor is enough, since fsync() flushes the file's data whichever descriptor
  // wrote it. If opening or flushing fails, the part file is still there, and removing it is up to
  // the caller.
  int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return wrap_io_error(errno);
  TOVU_TRY(sync_and_close(fd));
  return rename_part(part, target);
}

// Read without changing it: umask() itself would set it process-wide for a
// moment, under other threads' feet.
mode_t process_umask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The value is octal text: "0022" is read as 022. Without such a line the function falls back
    // to 022.
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

// Where a chain of symbolic links ends; that file need not exist.
Result<fs::path> link_target(const fs::path& path) {
  constexpr int kMaxLinks = 40;
  fs::path current = path;
  for (int i = 0; i < kMaxLinks; ++i) {
    std::error_code ec;
    // A path that does not exist counts as no link, so a dangling link resolves to the name it
    // points at.
    if (!fs::is_symlink(fs::symlink_status(current, ec))) return current;
    fs::path next = fs::read_symlink(current, ec);
    if (ec) return wrap_io_error(ec.value());
    // A relative link is read from the folder that holds it: "/a/l" naming "../b/f" leads to
    // "/a/../b/f".
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  // Reached when the links form a cycle or the chain is too long.
  return wrap_io_error(ELOOP);
}

}  // namespace

Status<> replace_file_contents(const fs::path& path, std::string_view bytes) {
  // Resolved first, so that the rename replaces the file at the end of the links and not the link
  // itself, and the part file lies in that file's folder.
  TOVU_ASSIGN(const fs::path target, link_target(path));
  struct stat old {};
  mode_t mode = 0666 & ~process_umask();
  if (::stat(target.c_str(), &old) == 0) {
    // Only the permission bits carry over; set-user-ID, set-group-ID and sticky bits are dropped.
    mode = old.st_mode & 0777;
  } else if (errno != ENOENT) {
    return wrap_io_error(errno);
  }
  TOVU_ASSIGN(AtomicFile file, AtomicFile::create(target, mode));
  TOVU_TRY(file.write(bytes));
  return file.commit();
}

Status<> commit_part_file(const fs::path& target) { return commit_file(part_path(target), target); }

Status<> write_file_atomic(const fs::path& target, std::string_view bytes) {
  TOVU_ASSIGN(AtomicFile file, AtomicFile::create(target));
  TOVU_TRY(file.write(bytes));
  return file.commit();
}

Status<> write_new_file_atomic(const fs::path& target, std::string_view bytes) {
  TOVU_ASSIGN(AtomicFile file, AtomicFile::create(target));
  TOVU_TRY(file.write(bytes));
  return file.commit_new();
}

Result<AtomicFile> AtomicFile::create(const fs::path& target) {
  int fd = ::open(part_path(target).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return wrap_io_error(errno);
  return AtomicFile(target, fd);
}

Result<AtomicFile> AtomicFile::create(const fs::path& target, mode_t mode) {
  const fs::path part = part_path(target);
  // A leftover must go first, because O_EXCL below refuses any existing name, a symbolic link
  // included.
  if (::unlink(part.c_str()) != 0 && errno != ENOENT) return wrap_io_error(errno);
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return wrap_io_error(errno);
  // The umask can only have narrowed the mode.
  if (::fchmod(fd, mode) != 0) {
    int code = errno;
    ::close(fd);
    ::unlink(part.c_str());
    return wrap_io_error(code);
  }
  return AtomicFile(target, fd);
}

// The source is left with -1, so its destructor neither closes the descriptor nor removes the part
// file that now belongs to the new object.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)), fd_(std::exchange(other.fd_, -1)) {}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));
  ::unlink(part_path(target_).c_str());
}

Status<> AtomicFile::write(std::string_view bytes) {
  // write() may take fewer bytes than asked, so the loop goes on with the rest. An interrupted
  // call is repeated with the same bytes.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return wrap_io_error(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status<> AtomicFile::commit() { return commit_with(0); }

Status<> AtomicFile::commit_new() { return commit_with(RENAME_NOREPLACE); }

Status<> AtomicFile::commit_with(unsigned rename_flags) {
  // The descriptor is given up before anything can fail, so discard() does nothing later; this is
  // why a failed flush has to remove the part file here. Closing before the rename lets a close
  // error still keep the target unchanged.
  Status<> closed = sync_and_close(std::exchange(fd_, -1));
  if (!closed) {
    ::unlink(part_path(target_).c_str());
    return closed;
  }
  return rename_part(part_path(target_), target_, rename_flags);
}

namespace {

// Six random letters or digits.
std::string random_tag() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    std::random_device device;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
  }
  std::string tag;
  // The array size includes the terminating zero, so the divisor is 62: byte 200 gives index 14,
  // the letter O. Names need not be perfectly random, since create() retries on a clash.
  for (unsigned char b : bytes) tag += kAlphabet[b % (sizeof kAlphabet - 1)];
  return tag;
}

}  // namespace

Result<UniquePartFile> UniquePartFile::create(const fs::path& target, const fs::path& record) {
  const std::string ext = target.extension().string();
  const std::string stem = target.stem().string();
  const std::string suffix = ".part" + ext;
  // The stem gives way where the whole name would pass the file-name limit.
  const size_t room = NAME_MAX > 8 + suffix.size() ? NAME_MAX - 8 - suffix.size() : 0;
  // For ".mp4" the suffix takes 9 bytes, which leaves 255 - 8 - 9 = 238 for the stem. With the dot
  // and the six-character tag, the whole name is at most 254 bytes.
  const std::string name_start = std::string(utf8_cut(stem, room)) + ".";
  for (int attempt = 0;; ++attempt) {
    const fs::path path = target.parent_path() / (name_start + random_tag() + suffix);
    // Written before the file is created, so a process killed in between leaves a record of a
    // missing file rather than a file without a record.
    if (!record.empty()) TOVU_TRY(write_file_atomic(record, path.string()));
    // Created as any new file of the user's would be: the output is theirs.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // The descriptor served only to claim the name; the content is written later through path().
    if (fd >= 0) {
      ::close(fd);
      return UniquePartFile(path, target, record);
    }
    const int code = errno;
    // Only a name clash is worth another tag, and the attempts are bounded. Other errors, such as
    // a missing folder, end the loop at once.
    if (code != EEXIST || attempt == 100) {
      if (!record.empty()) ::unlink(record.c_str());
      return wrap_io_error(code);
    }
  }
}

UniquePartFile::UniquePartFile(UniquePartFile&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      target_(std::move(other.target_)),
      record_(std::exchange(other.record_, {})) {}

UniquePartFile::~UniquePartFile() {
  // Empty after commit() or a move. Otherwise the file goes before its record, so an interruption
  // between the two still leaves the record to clean up by.
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  forget_record();
}

void UniquePartFile::forget_record() const {
  if (!record_.empty()) ::unlink(record_.c_str());
}

Status<> UniquePartFile::commit() {
  // Emptied first, so the destructor leaves the outcome alone; path() is empty from here on, even
  // if the commit fails.
  const fs::path part = std::exchange(path_, {});
  Status<> done = commit_file(part, target_);
  if (!done) ::unlink(part.c_str());
  forget_record();
  return done;
}

void remove_recorded_part_file(const fs::path& record) {
  std::ifstream in(record, std::ios::binary);
  if (!in) return;
  const std::string named((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct stat st {};
  // lstat() does not follow links, so a recorded name that is now a link or a folder is left in
  // place. The record is removed either way.
  if (!named.empty() && ::lstat(named.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    ::unlink(named.c_str());
  ::unlink(record.c_str());
}

}  // namespace tovu
