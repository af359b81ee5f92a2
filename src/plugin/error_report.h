// Every failure that reaches the host passes through here.
#pragma once
#include "config/settings.h"
#include "support/status.h"

namespace tarnwick {

// Sets the Windows last error for `status`, and shows restic's message (or a
// fallback) where the user must know.
void report_error(ResticStatus status, const Repository* repository, const char16_t* message);
// Log file, the host's log window (important error) and a message box.
void show_error(const Repository* repository, const char16_t* text);
// RunControl retry notice: restic's retry lines to the log. Context: RetryContext.
void log_retry_notice(const char* line, void* context);

struct RetryContext {
  const char16_t* host_path;
  const Repository* repository;
};

}  // namespace tarnwick
