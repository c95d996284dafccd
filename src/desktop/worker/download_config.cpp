#include "desktop/worker/download_config.h"

#include <array>
#include <cstdlib>

#include "common/settings_defaults.h"

namespace tovu::desktop::worker {
namespace {

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool is_loopback_authority(std::string_view rest) {
  constexpr std::array<std::string_view, 3> kHosts{"127.0.0.1", "localhost", "[::1]"};
  for (std::string_view host : kHosts) {
    if (!rest.starts_with(host)) continue;
    std::string_view after = rest.substr(host.size());
    if (after.empty() || after.front() == ':' || after.front() == '/') return true;
  }
  return false;
}

}  // namespace

DownloadConfig download_config_from_settings() {
  DownloadConfig config;
  const char* env = std::getenv("TOVU_MODEL_BASE");
  config.base = env != nullptr ? env : std::string(settings::kModelDownloadBase);
  while (!config.base.empty() && config.base.back() == '/') config.base.pop_back();
  for (const settings::KnownDigest& d : settings::kDownloadProgramDigests) {
    config.program_digests.emplace(d.key, d.sha256);
  }
  config.connect_timeout = std::chrono::seconds(settings::kDownloadConnectTimeoutSeconds);
  config.stall_timeout = std::chrono::seconds(settings::kDownloadStallTimeoutSeconds);
  return config;
}

Status<> check_download_base(std::string_view base) {
  if (starts_with_ci(base, "https://")) return {};
  if (starts_with_ci(base, "http://") && is_loopback_authority(base.substr(7))) return {};
  return error_from_format("download refused: the model download base is not an https address: {}",
                           base);
}

}  // namespace tovu::desktop::worker
