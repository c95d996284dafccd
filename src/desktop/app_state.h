#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "desktop/settings.h"
#include "desktop/worker/download_slot.h"
#include "desktop/worker/engine_status.h"
#include "desktop/worker/job_worker_slot.h"
#include "telemetry/telemetry.h"

namespace tovu::desktop {

// What the commands, the job worker and the download task share. Each field
// guards itself; no code holds two of their locks at once.
struct AppState {
  // The way to the job worker.
  worker::JobWorkerSlot worker;
  // The job worker thread holds its own reference.
  std::shared_ptr<worker::SharedEngineStatus> status =
      std::make_shared<worker::SharedEngineStatus>();
  // The job to stop; 0 for none.
  std::shared_ptr<std::atomic<uint64_t>> cancel_target = std::make_shared<std::atomic<uint64_t>>(0);
  // The settings in force: loaded at start, replaced by each saved change.
  SettingsSlot settings;
  // Identifiers start at 1 and are never reused.
  std::atomic<uint64_t> next_job_id{1};
  // Whether a model download runs, and its cancel flag.
  worker::DownloadSlot download;
  // The way to the telemetry thread; until setup starts one, events are dropped.
  telemetry::TelemetryHandle telemetry{
      {}, telemetry::Clock::now(), std::make_shared<const std::string>()};
};

// Keeps `state` as the process's one application state. When one is kept
// already, `state` is discarded and false returned.
bool register_app_state(std::unique_ptr<AppState> state);

// The registered state, or null before registration.
AppState* app_state();

}  // namespace tovu::desktop
