/*
 * Reports which model files a language lacks and starts or stops their download. download_models()
 * claims the download slot, then hands the file list, the cancel flag and a function that repeats
 * the lookup to a background task, which releases the slot before it sends the outcome.
 */
#include "desktop/worker/model_commands.h"

#include "desktop/worker/model_download.h"
#include "desktop/worker/model_events.h"
#include "desktop/worker/resolve_resources.h"

namespace tovu::desktop::worker {

Result<JsonValue> missing_models(const AppPaths& app, std::string_view to) {
  TOVU_ASSIGN(ResourceCheck check, resolve_resources(app, to));
  return serialize_model_files(check.missing);
}

Status<> download_models(const AppHandle& app, DownloadServices& services, std::string_view to) {
  TOVU_ASSIGN(ResourceCheck check, resolve_resources(app.paths, to));
  if (check.missing.empty()) {
    (void)emit_event(app.events, kModelDoneEvent, JsonValue::Object{});
    return {};
  }
  CancelFlag cancel = services.slot.try_start();
  if (!cancel) return error_from_message("a download is already in progress");
  // Reached only once the slot is claimed, so a refused call or one with nothing missing records
  // no usage.
  if (services.record_started) services.record_started();
  // Called after this function may have returned, so the language is copied out of the view.
  StillMissing still_missing = [&paths = app.paths,
                                lang = std::string(to)]() -> Result<std::vector<ModelFile>> {
    TOVU_ASSIGN(ResourceCheck now, resolve_resources(paths, lang));
    return std::move(now.missing);
  };
  // The slot is captured by reference and must outlive the task. The lambda is mutable because it
  // moves the file list and the flag out, so it can do its work just once.
  services.runtime.spawn([app, config = services.config, files = std::move(check.missing),
                          cancel = std::move(cancel), &slot = services.slot,
                          still_missing = std::move(still_missing)]() mutable {
    run_model_download(app, config, std::move(files), std::move(cancel), slot, still_missing);
  });
  return {};
}

void cancel_download(DownloadSlot& slot) { slot.cancel(); }

}  // namespace tovu::desktop::worker
