#pragma once

#include <string>

#include "platform/panic.h"
#include "telemetry/crash_report.h"

namespace tovu::telemetry {

// The report of an abort: the message ("non-string panic payload" when it has
// no text) and the backtrace redacted and cut to their limits.
CrashReport build_crash_report(const platform::PanicInfo& info, std::string thread,
                               std::string backtrace);

// Writes "crash-pending.json" into the crash-report folder for an abort on
// the calling thread, when crash reports are on, the folder is set and no
// report is pending yet. Never replaces a pending report; failures are
// ignored.
void write_crash_report(const platform::PanicInfo& info);

// Puts a hook in front of the installed process-wide crash hook that writes
// the report first and then hands over to it. Runs at most once per process.
void install_crash_hook();

}  // namespace tovu::telemetry
