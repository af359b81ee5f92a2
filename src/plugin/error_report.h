// Every failure that reaches the host passes through here.
#pragma once
#include <cstdint>
#include <string_view>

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
// RunControl wait notice: which restic step a host call waits for, and how
// long so far, to the host's log window. Context: RetryContext.
void log_wait_notice(std::u16string_view command, uint64_t elapsed_ms, void* context);

struct RetryContext {
  const char16_t* host_path;
  const Repository* repository;
};

}  // namespace tarnwick
