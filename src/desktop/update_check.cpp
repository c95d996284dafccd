/*
 * Asks the update endpoint for a manifest with one bounded GET and turns it into two flags by
 * comparing versions. The receiver decides during the transfer whether the answer is still wanted
 * and keeps the status and the size verdict; check_updates_body then reads these in a fixed order
 * to choose the error text. Parsing and comparing need no network and can be used alone.
 */
#include "desktop/update_check.h"

#include "common/settings_defaults.h"
#include "desktop/optional_members.h"
#include "desktop/version.h"
#include "desktop/worker/http_get.h"
#include "desktop/worker/http_status.h"
#include "platform/names.h"
#include "telemetry/api_base.h"

namespace tovu::desktop {
namespace {

// The host named in the failure texts: always the built-in one, wherever the
// request went.
constexpr std::string_view kServiceHost =
    settings::kApiBase.substr(std::string_view("https://").size());

// A manifest is a few short texts; an answer past this is not one.
constexpr uint64_t kMaxManifestBytes = 1u << 20;

// Returns false once the answer is not wanted; `status` and `too_large` then tell the caller why
// the transfer was cut short.
class ManifestReceiver final : public worker::HttpReceiver {
 public:
  bool on_head(const worker::HttpHead& head) override {
    status = head.status;
    if (status < 200 || status > 299) return false;
    // An answer without a declared length passes here and is held to the limit by on_chunk.
    too_large = head.content_length && *head.content_length > kMaxManifestBytes;
    return !too_large;
  }
  bool on_chunk(std::string_view data) override {
    // The body never exceeds the limit, so the subtraction cannot wrap. With 1048000 bytes held,
    // 576 more fit and 577 do not.
    too_large = data.size() > kMaxManifestBytes - body.size();
    if (!too_large) body.append(data);
    return !too_large;
  }

  long status = 0;
  bool too_large = false;
  std::string body;
};

bool newer_than(const std::optional<std::string>& text, const std::optional<Version>& own) {
  if (!text || !own) return false;
  auto version = parse_version(*text);
  // Strictly greater, so the same version asks for nothing.
  return version && *version > *own;
}

}  // namespace

std::optional<UpdateManifest> parse_update_manifest(std::string_view body) {
  UpdateManifest m;
  // The entries point into `m`, so reading the body fills it directly.
  const OptionalMember members[] = {{"latest", &m.latest},
                                    {"minSupported", &m.minSupported},
                                    {"notes", &m.notes},
                                    {"url", &m.url}};
  if (!read_optional_members(body, members)) return std::nullopt;
  return m;
}

UpdateCheck compare_update(const UpdateManifest& manifest, std::string_view own) {
  auto own_version = parse_version(own);
  // Filled by position: here the url comes before the notes, the reverse of their order in the
  // manifest.
  return UpdateCheck{manifest.latest, manifest.url, manifest.notes,
                     newer_than(manifest.latest, own_version),
                     newer_than(manifest.minSupported, own_version)};
}

JsonValue update_check_json(const UpdateCheck& check) {
  return JsonValue::Object{{"latest", optional_json(check.latest)},
                           {"url", optional_json(check.url)},
                           {"notes", optional_json(check.notes)},
                           {"updateAvailable", check.updateAvailable},
                           {"updateRequired", check.updateRequired}};
}

std::string api_base() { return telemetry::telemetry_api_base(); }

std::string update_url(std::string_view base) {
  // Joined as is, so a base ending in a slash gives a double slash.
  return std::string(base) + "/api/updates/tovu?platform=" + std::string(platform::kPlatformName);
}

Result<UpdateCheck> check_updates_body(std::chrono::seconds timeout) {
  worker::HttpGetOptions options;
  options.connect_timeout = timeout;
  options.stall_timeout = timeout;
  // The check holds a thread of the task runtime, which downloads share.
  options.deadline = timeout;
  ManifestReceiver receiver;
  worker::HttpOutcome outcome = worker::http_get(update_url(api_base()), options, receiver);
  using End = worker::HttpOutcome::End;
  // Tested first because without an answer the status is still its initial 0, which the next test
  // would report as an HTTP failure.
  if (outcome.end == End::kRequestFailed) {
    return error_from_format("could not reach {}: {}", kServiceHost, outcome.description);
  }
  // The receiver refuses such answers at the head, so this has to come before the test for a
  // complete transfer; the size test below does too, or its text would be lost.
  if (receiver.status < 200 || receiver.status > 299) {
    auto reason = worker::reason_phrase(receiver.status);
    return error_from_format("update check failed ({} {})", receiver.status,
                             reason ? *reason : "<unknown status code>");
  }
  if (receiver.too_large) {
    return error_from_format("unexpected response from {}: the answer is larger than 1 MiB",
                             kServiceHost);
  }
  // A body cut off by an error or the deadline is not parsed.
  if (outcome.end != End::kComplete) {
    return error_from_format("unexpected response from {}: {}", kServiceHost, outcome.description);
  }
  auto manifest = parse_update_manifest(receiver.body);
  if (!manifest) {
    return error_from_format("unexpected response from {}: error decoding response body",
                             kServiceHost);
  }
  return compare_update(*manifest, kAppVersion);
}

}  // namespace tovu::desktop
