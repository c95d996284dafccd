#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "desktop/shell/media_answer.h"
#include "desktop/shell/media_scope.h"

namespace tovu::desktop::shell {

// Serves the files of a MediaScope to the window's media player over HTTP on
// 127.0.0.1 (the web view's player plays nothing from a custom scheme). Every
// address starts with a secret made for this run, so other programs on the
// machine cannot read through it; ranges are answered for seeking. It runs
// until the process ends.
class MediaServer {
 public:
  explicit MediaServer(const MediaScope& scope) : scope_(scope) {}
  MediaServer(const MediaServer&) = delete;

  // Binds a free port and starts answering; once only.
  Status<> start();

  // "http://127.0.0.1:<port>/<secret>/": a file's address is this and its
  // absolute path, percent-encoded as one segment. Empty before start().
  const std::string& base_url() const { return base_url_; }

 private:
  const MediaScope& scope_;
  std::string base_url_;
};

// The head and body of the answer to one raw HTTP request to a server whose
// addresses start with "/" + `secret` + "/": only GET and HEAD of such an
// address are served, as answer_media_request answers its path.
MediaAnswer answer_http_request(const MediaScope& scope, std::string_view secret,
                                std::string_view request, bool& head_only);

}  // namespace tovu::desktop::shell
