#include "desktop/shell/app_config.h"

#include <fmt/format.h>
#include <pthread.h>

#include "common/settings_defaults.h"
#include "platform/panic.h"

namespace tovu::desktop::shell {

std::string app_origin() { return fmt::format("{}://{}", kAppScheme, kAppHost); }

AppConfig make_app_config() {
  AppConfig config;
  config.product_name = "Quillmere Tovu";
  config.version = "0.7.0";
  config.identifier = "com.quillmere.tovu";
  config.window = {"main", "Quillmere Tovu", "index.html", 1020, 720, 720, 520, "#191512"};
  // Media may come from the media scheme, named the three ways a page can
  // write an address of it, and from the media server on the loopback
  // address: the web view's player plays only from the latter.
  config.content_security_policy = fmt::format(
      "default-src 'self'; style-src 'self' 'unsafe-inline'; media-src 'self' {0}: "
      "http://{0}.{1} https://{0}.{1} http://127.0.0.1:*",
      kMediaScheme, kMediaHost);
  config.open_url_pattern = std::string(settings::kMakerSitePattern);
  return config;
}

namespace {

void* build_on_thread(void* out) {
  *static_cast<AppConfig*>(out) = make_app_config();
  return nullptr;
}

}  // namespace

AppConfig build_app_config_on_large_stack() {
  constexpr size_t kStackBytes = 8 * 1024 * 1024;
  AppConfig config;
  pthread_attr_t attr;
  pthread_t thread;
  bool made = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, kStackBytes) == 0 &&
              pthread_create(&thread, &attr, build_on_thread, &config) == 0;
  pthread_attr_destroy(&attr);
  if (!made) platform::panic("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return config;
}

}  // namespace tovu::desktop::shell
