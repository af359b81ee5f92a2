// Starting restic.exe: the program check, the hidden child process with its
// pipes and job object, and ending it (Windows).
#pragma once
#include <string>

#include "restic/output.h"
#include "support/secret_buffer.h"
#include "support/win_util.h"

namespace tarnwick {

// True when `path` may be started; else the reason is in `message` and the log.
[[nodiscard]] bool check_windows_program(const char16_t* path, char16_t* message, size_t capacity) noexcept;

// The "Cannot start" message for a Windows error code, also logged.
void format_start_error(const char16_t* path, unsigned long error, char16_t* message, size_t capacity) noexcept;

// What a started restic hands to its run. Closing `job` ends every process
// still in it.
struct ResticProcess {
  UniqueFileHandle stdout_read;
  UniqueFileHandle stderr_read;
  UniqueKernelHandle process;
  UniqueKernelHandle thread;
  unsigned long process_id = 0;
  UniqueKernelHandle job;  // none when the job could not be set up
};

// Starts `command_line` hidden with `environment` (a Unicode block), stdin on
// NUL and stdout/stderr into pipes; with `stdout_file`, stdout goes straight
// into that file instead (no stdout pipe is handed out). On failure the
// thread's last error is the Windows error of the failed step.
[[nodiscard]] bool start_restic_process(const char16_t* command_line, const char16_t* environment,
                                        ResticProcess& started, HANDLE stdout_file = nullptr) noexcept;

// One started run: the process, when it started, and the scan of its stderr,
// which masks the user information of the repository location.
struct StartedRun {
  StartedRun() = default;
  StartedRun(const StartedRun&) = delete;
  StartedRun& operator=(const StartedRun&) = delete;

  ResticProcess process;
  uint64_t start_tick = 0;
  SecretBuffer<char, kUserInfoCapacity> user_info;
  StderrScan scan;
};

// Builds restic's environment for `access` (null: no repository) on top of
// this process's, logs the command line and starts it (see
// start_restic_process); on failure the "Cannot start" message is in
// `message`. The started thread handle is closed at once.
[[nodiscard]] ResticStatus start_logged_run(const char16_t* restic_path, const char16_t* command_line,
                                            const RepositoryAccess* access, StartedRun& run, char16_t* message,
                                            size_t capacity, HANDLE stdout_file = nullptr) noexcept;

// Ends restic and what it started (the job, else the process), waits up to 5 s.
void end_process_tree(ResticProcess& started) noexcept;

// Drains both pipes while restic runs (see output.h for the rules); 0 when
// the process has ended and both pipes are drained.
[[nodiscard]] ResticStatus capture_output(HANDLE process, HANDLE stdout_read, HANDLE stderr_read,
                                          const RunControl* control, std::string& stdout_data,
                                          std::string& stderr_data, StderrScan& scan) noexcept;

// Reads what waits on stderr, at most kPipePassLimit bytes: kept while
// `kept` holds less than kStderrKept, dropped beyond. Returns the bytes read;
// `open` becomes false when the pipe ended; `out_of_memory` on a failed append.
size_t drain_stderr_pass(HANDLE pipe, std::string& kept, bool& open, bool& out_of_memory) noexcept;

// Milliseconds since boot.
inline uint64_t tick_ms() { return GetTickCount64(); }

}  // namespace tarnwick
