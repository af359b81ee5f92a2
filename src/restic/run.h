// run_restic: one restic command from start to end, and the log blocks that frame it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "restic/restic_types.h"

namespace tarnwick {

// Windows' limit for a whole command line, in characters.
inline constexpr size_t kMaxCommandLine = 32767;
// The time limit of the version query.
inline constexpr uint32_t kVersionQueryTimeLimitMs = 60000;

// Runs `"restic_path" <-o options> arguments` and classifies how it ended.
// `access` may be null for commands without a repository; `control` may be
// null. `result` is zeroed first; its buffers hold what was captured.
[[nodiscard]] ResticStatus run_restic(const char16_t* restic_path, const RepositoryAccess* access,
                                      const char16_t* arguments, const RunControl* control,
                                      RunResult* result) noexcept;

// The log blocks before and after every run (only while the log is enabled).
void log_restic_run(const char16_t* command_line, const RepositoryAccess* access) noexcept;
void log_restic_result(ResticStatus status, bool ended_on_its_own, uint32_t exit_code,
                       uint64_t start_tick, const char* stderr_data, size_t stderr_length) noexcept;

}  // namespace tarnwick
