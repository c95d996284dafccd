#include "desktop/worker/model_download.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include "common/text_file.h"
#include "desktop/worker/file_fetch.h"
#include "desktop/worker/model_events.h"
#include "desktop/worker/model_file_check.h"
#include "desktop/worker/sha256_file.h"
#include "platform/names.h"

namespace tovu::desktop::worker {

namespace fs = std::filesystem;

namespace {

// Programs are run as they are.
bool is_program(std::string_view file_name) {
  return file_name == platform::kFfmpegProgram || file_name.ends_with(".exe");
}

// Programs and libraries: downloaded code, put in place only when its digest is
// known and matches.
bool is_code(std::string_view file_name) {
  if (is_program(file_name)) return true;
  for (std::string_view ext : {".dll", ".so"}) {
    if (file_name.ends_with(ext)) return true;
  }
  return file_name.find(".so.") != std::string_view::npos;
}

std::string file_name_of(const ModelFile& file) { return fs::path(file.dest).filename().string(); }

// Code without a known digest is never downloaded; the system's packages
// provide it.
bool comes_from_the_system(const DownloadConfig& config, const ModelFile& file) {
  return is_code(file_name_of(file)) && !config.program_digests.contains(file.key);
}

uint64_t existing_length(const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return 0;
  if (fs::is_directory(st)) return 0;
  uint64_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// The validator saved with a partial file, when there is a usable one.
std::optional<std::string> saved_validator(const fs::path& partial) {
  auto text = read_file_bytes(validator_path(partial));
  if (!text || text->empty() ||
      text->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return std::nullopt;
  }
  return std::move(*text);
}

// A partial file and its validator go together.
void remove_partial(const fs::path& partial) {
  std::error_code ec;
  fs::remove(partial, ec);
  fs::remove(validator_path(partial), ec);
}

Status<> check_program_digest(const fs::path& partial, const ModelFile& file,
                              const std::string& expected) {
  TOVU_ASSIGN(std::string actual, sha256_file_hex(partial));
  if (actual == expected) return {};
  // A resumed copy of wrong bytes would never match; start it afresh next time.
  remove_partial(partial);
  return error_from_format("download failed: the SHA-256 digest of {} does not match", file.key);
}

HttpOutcome fetch(FileFetch& receiver, const std::string& url, const fs::path& partial,
                  uint64_t offset, const DownloadConfig& config, const std::atomic<bool>& cancel) {
  HttpGetOptions options;
  if (offset > 0) {
    options.range_from = offset;
    // A file changed on the server since comes whole, not joined to the old
    // version's start.
    options.if_range = saved_validator(partial);
  }
  options.connect_timeout = config.connect_timeout;
  options.stall_timeout = config.stall_timeout;
  options.head_timeout = config.head_timeout;
  options.min_rate = config.min_rate;
  options.rate_window = config.rate_window;
  options.should_abort = [&cancel] { return cancel.load(); };
  return http_get(url, options, receiver);
}

Status<> download_file(EventSink& events, const DownloadConfig& config, const fs::path& models,
                       const ModelFile& file, uint64_t index, uint64_t count,
                       const std::atomic<bool>& cancel) {
  const fs::path final_path = models / file.dest;
  std::error_code ec;
  if (fs::exists(final_path, ec)) return {};
  if (comes_from_the_system(config, file)) return {};
  fs::create_directories(final_path.parent_path(), ec);
  if (ec) return wrap_io_error(ec.value());
  const fs::path partial = partial_path(final_path);
  const std::string url = config.base + "/" + file.key;

  uint64_t offset = existing_length(partial);
  auto receiver =
      std::make_unique<FileFetch>(events, file, index, count, partial, offset, url, cancel);
  HttpOutcome outcome = fetch(*receiver, url, partial, offset, config, cancel);
  if (receiver->partial_too_long()) {
    // Its bytes cannot be part of the file; the file starts afresh, once.
    fs::remove(partial, ec);
    if (ec) return wrap_io_error(ec.value());
    offset = 0;
    receiver =
        std::make_unique<FileFetch>(events, file, index, count, partial, offset, url, cancel);
    outcome = fetch(*receiver, url, partial, offset, config, cancel);
  }
  Status<> fetched = receiver->finish(outcome);
  if (!fetched) {
    if (receiver->partial_useless()) remove_partial(partial);
    return fetched;
  }

  const std::string name = file_name_of(file);
  if (Status<> whole = check_model_file(partial, name); !whole) {
    remove_partial(partial);
    return error_with_context(
        fmt::format("download failed: the downloaded {} is damaged and was deleted", file.key),
        std::move(whole).error());
  }
  if (is_code(name)) {
    TOVU_TRY(check_program_digest(partial, file, config.program_digests.find(file.key)->second));
  }
  if (is_program(name) && ::chmod(partial.c_str(), 0755) != 0) return wrap_io_error(errno);
  if (::rename(partial.c_str(), final_path.c_str()) != 0) return wrap_io_error(errno);
  fs::remove(validator_path(partial), ec);
  ModelProgress done = receiver->progress();
  done.received = done.total;
  (void)emit_model_progress(events, done);
  return {};
}

Status<> download_all(const AppHandle& app, const DownloadConfig& config,
                      const std::vector<ModelFile>& files, const std::atomic<bool>& cancel) {
  TOVU_ASSIGN(const fs::path models, models_dir(app.paths));
  TOVU_TRY(check_download_base(config.base));
  for (size_t i = 0; i < files.size(); ++i) {
    TOVU_TRY(download_file(app.events, config, models, files[i], i, files.size(), cancel));
  }
  return {};
}

// A download is done only when nothing is missing any more. Otherwise the text
// says what the user must still provide: a program from the system's packages
// (its companion files in the same folder are not named apart), or files
// that are still not found where they are looked for.
Status<> nothing_missing(const DownloadConfig& config, const StillMissing& still_missing) {
  TOVU_ASSIGN(const std::vector<ModelFile> missing, still_missing());
  if (missing.empty()) return {};
  std::vector<std::string> programs;
  std::set<std::string> program_folders;
  for (const ModelFile& file : missing) {
    if (!comes_from_the_system(config, file)) continue;
    programs.push_back(file_name_of(file));
    program_folders.insert(fs::path(file.dest).parent_path().string());
  }
  std::vector<std::string> files;
  for (const ModelFile& file : missing) {
    if (!program_folders.contains(fs::path(file.dest).parent_path().string())) {
      files.push_back(file.dest);
    }
  }
  std::vector<std::string> parts;
  if (!programs.empty()) {
    parts.push_back(fmt::format("{}", fmt::join(programs, ", ")) +
                    " must be installed from the system's packages");
  }
  if (!files.empty()) {
    parts.push_back(fmt::format("these files are still missing after the download: {}",
                                fmt::join(files, ", ")));
  }
  return error_from_format("{}", fmt::join(parts, "; "));
}

}  // namespace

fs::path partial_path(const fs::path& final_path) {
  std::string name = final_path.filename().string();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return final_path.parent_path() / (name + ".part");
  return final_path.parent_path() / (name.substr(0, dot) + ".part");
}

void run_model_download(AppHandle app, const DownloadConfig& config, std::vector<ModelFile> files,
                        CancelFlag cancel, DownloadSlot& slot, const StillMissing& still_missing) {
  Status<> outcome = download_all(app, config, files, *cancel);
  if (outcome) outcome = nothing_missing(config, still_missing);
  slot.finish();
  if (outcome) {
    (void)emit_event(app.events, kModelDoneEvent, JsonValue::Object{});
  } else {
    (void)emit_event(app.events, kModelErrorEvent,
                     serialize_model_error(outcome.error().chain_text()));
  }
}

}  // namespace tovu::desktop::worker
