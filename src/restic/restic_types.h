// What one restic run needs and returns.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/status.h"
#include "support/text.h"

namespace tarnwick {

// Borrowed views into the Repository record and the credential buffers of one
// attempt; absent (null) and empty strings both mean "not given". The two
// lists are NUL-separated entries ended by an empty entry.
struct RepositoryAccess {
  const char16_t* repository = nullptr;         // RESTIC_REPOSITORY
  const char16_t* password = nullptr;           // RESTIC_PASSWORD
  const char16_t* password_file = nullptr;      // RESTIC_PASSWORD_FILE
  const char16_t* password_command = nullptr;   // RESTIC_PASSWORD_COMMAND
  const char16_t* environment = nullptr;        // NAME=value entries
  const char16_t* secret_access_key = nullptr;  // AWS_SECRET_ACCESS_KEY
  const char16_t* options = nullptr;            // key=value entries, one -o each
};

// A repository location and at least one way to its password.
[[nodiscard]] constexpr bool usable_access(const RepositoryAccess& access) noexcept {
  return has_text(access.repository) &&
         (has_text(access.password) || has_text(access.password_file) || has_text(access.password_command));
}

// How long restic may run for a host call or a background re-read, and how
// long a copy may go without output: 30 minutes.
inline constexpr uint32_t kResticTimeLimitMs = 30 * 60 * 1000;

using CancelPoll = int (*)(void* context);
using LineSink = ResticStatus (*)(const char* line, size_t length, void* context);
using RetryNotice = void (*)(const char* line, void* context);
// Told, while a run still waits for restic, the restic command ("ls",
// "snapshots" ...) and the milliseconds since restic started.
using WaitNotice = void (*)(std::u16string_view command, uint64_t elapsed_ms, void* context);

struct RunControl {
  uint32_t time_limit_ms = 0;  // 0: none
  CancelPoll cancel_poll = nullptr;
  void* cancel_context = nullptr;
  LineSink line_sink = nullptr;
  void* line_context = nullptr;
  RetryNotice retry_notice = nullptr;
  void* retry_context = nullptr;
  WaitNotice wait_notice = nullptr;  // after 1 s of restic, then every 5 s
  void* wait_context = nullptr;
  size_t output_limit = 0;  // stdout kept without a line sink, at most; 0: none
};

struct RunResult {
  std::string stdout_data;  // what no line sink consumed (UTF-8)
  std::string stderr_data;  // at most the first 1 MiB (UTF-8)
  uint32_t exit_code = 0;
  char16_t message[512] = {};
};

}  // namespace tarnwick
