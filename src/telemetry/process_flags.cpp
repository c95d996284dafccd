#include "telemetry/process_flags.h"

#include <atomic>

namespace tovu::telemetry {
namespace {

std::atomic<bool> g_opted_out{false};
std::atomic<bool> g_crash_reports{false};
// Set once and never freed, so the crash hook can read it without a lock at
// any time, also while the process ends.
std::atomic<const std::filesystem::path*> g_crash_folder{nullptr};

}  // namespace

bool analytics_opted_out() { return g_opted_out.load(std::memory_order_relaxed); }

void set_analytics_opted_out() { g_opted_out.store(true, std::memory_order_relaxed); }

bool crash_reports_enabled() { return g_crash_reports.load(std::memory_order_relaxed); }

void set_crash_reports_enabled(bool enabled) {
  g_crash_reports.store(enabled, std::memory_order_relaxed);
}

const std::filesystem::path* crash_report_folder() {
  return g_crash_folder.load(std::memory_order_acquire);
}

void set_crash_report_folder(std::filesystem::path folder) {
  if (crash_report_folder() != nullptr) return;
  auto* path = new std::filesystem::path(std::move(folder));
  const std::filesystem::path* expected = nullptr;
  if (!g_crash_folder.compare_exchange_strong(expected, path, std::memory_order_acq_rel)) {
    delete path;
  }
}

bool telemetry_enabled_value(std::optional<bool> analytics_setting) {
  return analytics_setting != false && !analytics_opted_out();
}

}  // namespace tovu::telemetry
