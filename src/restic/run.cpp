// run_restic: start, capture, classify, log (Windows).
#include "restic/run.h"

#include <new>

#include "restic/command_line.h"
#include "restic/process.h"
#include "support/log.h"
#include "support/mask.h"
#include "support/secret_buffer.h"
#include "support/text.h"

namespace tarnwick {
namespace {

constexpr size_t kInitialBuffer = 4096;
constexpr uint64_t kFirstWaitNoticeMs = 1000;
constexpr uint64_t kWaitNoticeEveryMs = 5000;

// The caller's cancel poll with its wait notices on top: the capture loop
// polls every 100 ms, which is the only moment a waiting run comes back here.
struct WaitingPoll {
  // The caller's own control, not the copy made in run, whose cancel_poll is poll_with_wait_notice
  // and would call itself.
  const RunControl* control = nullptr;
  std::u16string_view command;
  uint64_t start_tick = 0;
  uint64_t next_notice_ms = kFirstWaitNoticeMs;
};

int poll_with_wait_notice(void* context) {
  auto& waiting = *static_cast<WaitingPoll*>(context);
  const RunControl& control = *waiting.control;
  uint64_t elapsed = tick_ms() - waiting.start_tick;
  // The next notice moves past the elapsed time before the call, so a late poll gives one notice
  // instead of a burst: at 12300 ms with 1000 due, the steps 6000, 11000 and 16000 are taken and
  // one notice is sent.
  if (elapsed >= waiting.next_notice_ms) {
    while (waiting.next_notice_ms <= elapsed) waiting.next_notice_ms += kWaitNoticeEveryMs;
    control.wait_notice(waiting.command, elapsed, control.wait_context);
  }
  // Notices work without a cancel poll too; 0 then means no cancel.
  return control.cancel_poll ? control.cancel_poll(control.cancel_context) : 0;
}

// The restic command: the first word of the arguments.
std::u16string_view command_word(const char16_t* arguments) {
  std::u16string_view text(arguments);
  // Without a space, find gives npos and substr returns the whole text. The view points into the
  // caller's arguments, so it holds only as long as they do.
  return text.substr(0, text.find(u' '));
}

[[nodiscard]] ResticStatus run(const char16_t* restic_path, const RepositoryAccess* access, const char16_t* arguments,
                 const RunControl* control, RunResult* result) {
  if (!check_windows_program(restic_path, result->message, 512)) return ResticStatus::start_failed;
  const RepositoryAccess none;
  const RepositoryAccess& used = access ? *access : none;
  auto options = build_option_arguments(used);
  if (!options) return ResticStatus::out_of_memory;
  // The 4 covers the two quotes, the space after the path and the terminating null. The options
  // are joined straight to the arguments, so any separator between them has to come from the
  // options text.
  if (options->size() + u16_length(restic_path) + u16_length(arguments) + 4 > kMaxCommandLine)
    return ResticStatus::invalid_argument;
  std::u16string command_line = u"\"" + std::u16string(restic_path) + u"\" " + *options + arguments;

  StartedRun run;
  ResticStatus status = start_logged_run(restic_path, command_line.c_str(), access, run, result->message, 512);
  if (status != ResticStatus::ok) return status;
  ResticProcess& started = run.process;
  StderrScan& scan = run.scan;

  // Both stay in this scope because control may point at the copy, and the copy at the poll
  // context, until capture_output returns.
  RunControl waiting_control;
  WaitingPoll waiting;
  if (control && control->wait_notice) {
    waiting = {control, command_word(arguments), run.start_tick};
    waiting_control = *control;
    waiting_control.cancel_poll = poll_with_wait_notice;
    waiting_control.cancel_context = &waiting;
    control = &waiting_control;
  }

  // restic is already running here. An exception would skip end_process_tree and the closing log
  // block, so a failed reservation becomes a status and takes the same way out as a failed
  // capture.
  try {
    result->stdout_data.reserve(kInitialBuffer);
    result->stderr_data.reserve(kInitialBuffer);
  } catch (const std::bad_alloc&) {
    status = ResticStatus::out_of_memory;
  }
  if (control) {
    scan.retry_notice = control->retry_notice;
    scan.retry_context = control->retry_context;
  }
  if (status == ResticStatus::ok)
    status = capture_output(started.process.get(), started.stdout_read.get(), started.stderr_read.get(), control,
                            result->stdout_data, result->stderr_data, scan);
  // Done however the run ended, and before stderr reaches the failure message or the log.
  mask_user_info(result->stderr_data, scan.hidden);
  // Taken before the exit code is classified: after that, a status other than ok may also come
  // from a restic that ended by itself.
  const bool ended_on_its_own = status == ResticStatus::ok;
  if (!ended_on_its_own) {
    end_process_tree(started);
    if (status == ResticStatus::credentials_refused) refusal_message(scan, result->message, 512);
    if (status == ResticStatus::unexpected_output && control && !control->line_sink)
      output_limit_message(control->output_limit, result->message, 512);
  } else {
    DWORD code = 1;
    // An exit code that cannot be read counts as 1, so it is not mistaken for success.
    if (!GetExitCodeProcess(started.process.get(), &code)) code = 1;
    result->exit_code = code;
    status = classify_exit_code(code);
    // On success stdout is the caller's data and stays as captured; it is masked only when it may
    // be quoted in the failure message.
    if (code != 0) {
      mask_user_info(result->stdout_data, scan.hidden);
      failed_run_message(result->stderr_data, result->stdout_data, result->message, 512, scan.hidden);
    }
  }
  log_restic_result(status, ended_on_its_own, result->exit_code, run.start_tick, result->stderr_data.data(),
                    result->stderr_data.size());
  return status;
}

}  // namespace

ResticStatus run_restic(const char16_t* restic_path, const RepositoryAccess* access, const char16_t* arguments,
                        const RunControl* control, RunResult* result) noexcept {
  // Refused arguments leave the result as it was; it is reset only once they have passed.
  if (!has_text(restic_path) || !arguments || !result || (access && !usable_access(*access)))
    return ResticStatus::invalid_argument;
  try {
    *result = RunResult{};
    return run(restic_path, access, arguments, control, result);
  } catch (const std::bad_alloc&) {
    // Allocation failures end here as a status, because the function is noexcept. Whatever was
    // captured before stays in the result.
    return ResticStatus::out_of_memory;
  }
}

void log_restic_run(const char16_t* command_line, const RepositoryAccess* access) noexcept {
  if (!log_enabled()) return;
  try {
    // Each line is passed as an argument, not as the format, since a command line may contain
    // percent signs. Running out of memory costs log lines but does not affect the run.
    for (const auto& line : run_log_lines(command_line, access)) log_line(u"%ls", line.c_str());
  } catch (const std::bad_alloc&) {
  }
}

void log_restic_result(ResticStatus status, bool ended_on_its_own, uint32_t exit_code, uint64_t start_tick,
                       const char* stderr_data, size_t stderr_length) noexcept {
  if (!log_enabled()) return;
  try {
    // A null pointer gives empty text, whatever length came with it.
    std::string_view text = stderr_data ? std::string_view(stderr_data, stderr_length) : std::string_view();
    for (const auto& line : result_log_lines(status, ended_on_its_own, exit_code, tick_ms() - start_tick, text))
      log_line(u"%ls", line.c_str());
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace tarnwick
