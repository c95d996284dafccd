#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/shell/media_scope.h"

namespace tovu::desktop::shell {

// The answer of the media scheme to one request: a status, headers, and the
// bytes [offset, offset + length) of `file` as the body (no body when `file`
// is empty).
struct MediaAnswer {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::filesystem::path file;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// An answer of `status` without a body.
MediaAnswer plain_answer(int status, std::string reason);

// The local path a media address names: its path part percent-decoded is the
// path's text (path_to_text()); none unless that names an absolute path.
std::optional<std::filesystem::path> media_path_from_url_path(std::string_view url_path);

// The path part of a local file's media address, as the page builds it: "/"
// and the path's text percent-encoded whole.
std::string media_url_path(const std::filesystem::path& path);

// Answers a request for `url_path` with the value of its Range header, if
// any: 200 with the whole file, 206 with one satisfiable byte range, 416 for
// a range past the end; 403 for a file outside `scope`, 404 for one that
// cannot be read. A Range header that is malformed or asks for several
// ranges is ignored, as HTTP allows.
MediaAnswer answer_media_request(const MediaScope& scope, std::string_view url_path,
                                 std::optional<std::string_view> range);

}  // namespace tovu::desktop::shell
