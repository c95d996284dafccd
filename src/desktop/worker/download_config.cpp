/*
 * Builds the download settings and decides whether a base address may be used. The settings come
 * from compiled-in defaults, with the environment able to replace the base alone. Building them
 * does not check the base; that takes a separate call to check_download_base, which lets libcurl
 * split the address and then judges scheme and host.
 */
#include "desktop/worker/download_config.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>

#include "common/settings_defaults.h"

namespace tovu::desktop::worker {
namespace {

std::optional<std::string> url_part(CURLU* url, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, 0) != CURLUE_OK) return std::nullopt;
  std::string text(value);
  // libcurl allocated this string, so it must go back through curl_free once copied.
  curl_free(value);
  return text;
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Parsed the way libcurl parses it for the request, so the host checked is the
// one the connection goes to (a user name such as "127.0.0.1:x@" in front of
// another host changes nothing).
bool is_secure_or_local(std::string_view base) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  // Without flags libcurl guesses no scheme, so "example.org/models" is refused here.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(base).c_str(), 0) != CURLUE_OK) {
    return false;
  }
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  auto host = url_part(url.get(), CURLUPART_HOST);
  if (!scheme || !host) return false;
  if (lower_ascii(*scheme) == "https") return true;
  // libcurl returns an IPv6 host with its brackets, hence "[::1]".
  constexpr std::array<std::string_view, 3> kLoopback{"127.0.0.1", "localhost", "[::1]"};
  return lower_ascii(*scheme) == "http" &&
         std::find(kLoopback.begin(), kLoopback.end(), lower_ascii(*host)) != kLoopback.end();
}

}  // namespace

DownloadConfig download_config_from_settings() {
  DownloadConfig config;
  const char* env = std::getenv("TOVU_MODEL_BASE");
  // A variable that is set but empty still replaces the default.
  config.base = env != nullptr ? env : std::string(settings::kModelDownloadBase);
  while (!config.base.empty() && config.base.back() == '/') config.base.pop_back();
  for (const settings::KnownDigest& d : settings::kDownloadProgramDigests) {
    // If a key occurs twice, emplace keeps the first digest.
    config.program_digests.emplace(d.key, d.sha256);
  }
  config.connect_timeout = std::chrono::seconds(settings::kDownloadConnectTimeoutSeconds);
  config.stall_timeout = std::chrono::seconds(settings::kDownloadStallTimeoutSeconds);
  config.head_timeout = std::chrono::seconds(settings::kDownloadHeadTimeoutSeconds);
  config.min_rate = settings::kDownloadMinBytesPerSecond;
  config.rate_window = std::chrono::seconds(settings::kDownloadRateWindowSeconds);
  return config;
}

Status<> check_download_base(std::string_view base) {
  if (is_secure_or_local(base)) return {};
  return error_from_format("download refused: the model download base is not an https address: {}",
                           base);
}

}  // namespace tovu::desktop::worker
