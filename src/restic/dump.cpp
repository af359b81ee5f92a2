// restic dump straight into a temporary file next to the target (Windows).
#include "restic/dump.h"

#include <atomic>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "restic/command_line.h"
#include "restic/commands.h"
#include "restic/process.h"
#include "restic/run.h"
#include "restic/target_file.h"
#include "support/mask.h"
#include "support/secret_buffer.h"
#include "support/text.h"

namespace tarnwick {
namespace {

constexpr size_t kCopyBufferSize = 65536;
constexpr uint64_t kProgressIntervalMs = 100;
constexpr DWORD kQuietWaitMs = 20;
constexpr size_t kDumpFixedLength = 23;  // quotes, blanks and "dump --no-lock"

bool has_text(const char16_t* text) { return text && *text; }

// What restic says when the path is missing in the snapshot or not a file.
bool says_path_not_found(std::string_view stderr_data) {
  for (std::string_view phrase : {"not found in snapshot", "does not exist", "should be a dir, but is a"})
    if (stderr_data.find(phrase) != std::string_view::npos) return true;
  return false;
}

// Copies restic's stdout into the temporary file on a thread of its own: a
// blocking read takes each piece as soon as restic writes it, so restic never
// stalls on a full pipe while the supervising loop sleeps between passes.
class StdoutCopier {
 public:
  StdoutCopier(HANDLE pipe, TargetFile& target) : pipe_(pipe), target_(target) {}
  StdoutCopier(const StdoutCopier&) = delete;
  StdoutCopier& operator=(const StdoutCopier&) = delete;
  // The caller ends restic before this runs, so the read ends with a broken pipe.
  ~StdoutCopier() { join(); }

  // Throws std::bad_alloc or std::system_error.
  void start() {
    buffer_ = std::make_unique<char[]>(kCopyBufferSize);
    thread_ = std::thread([this] { run(); });
  }
  void join() noexcept {
    if (thread_.joinable()) thread_.join();
  }
  uint64_t written() const noexcept { return written_.load(); }
  bool write_failed() const noexcept { return write_failed_.load(); }

 private:
  void run() noexcept {
    for (;;) {
      DWORD read = 0;
      if (!ReadFile(pipe_, buffer_.get(), kCopyBufferSize, &read, nullptr)) return;  // restic closed stdout
      if (read == 0) continue;
      HANDLE file = open_temporary(target_);
      DWORD done = 0;
      if (file == INVALID_HANDLE_VALUE || !WriteFile(file, buffer_.get(), read, &done, nullptr) || done != read) {
        write_failed_.store(true);
        return;
      }
      written_.fetch_add(read);
    }
  }

  HANDLE pipe_;
  TargetFile& target_;
  std::unique_ptr<char[]> buffer_;
  std::thread thread_;
  std::atomic<uint64_t> written_{0};
  std::atomic<bool> write_failed_{false};
};

ResticStatus dump(const char16_t* restic_path, const RepositoryAccess& access, const char* snapshot_id,
                  const char16_t* path, const char16_t* target_path, bool overwrite, uint64_t file_time,
                  uint32_t inactivity_limit_ms, CopyProgress progress, void* progress_context, char16_t* message,
                  size_t capacity) {
  if (!check_windows_program(restic_path, message, capacity)) return ResticStatus::start_failed;
  DWORD attributes = GetFileAttributesW(as_wide(target_path));
  if (attributes != INVALID_FILE_ATTRIBUTES && ((attributes & FILE_ATTRIBUTE_DIRECTORY) || !overwrite))
    return ResticStatus::local_write_failed;

  char restic_form[kResticPathCapacity];
  if (!to_restic_path(path, restic_form) || std::string_view(restic_form) == "/") return ResticStatus::invalid_argument;
  auto wide_path = to_utf16(restic_form);
  if (!wide_path) return ResticStatus::invalid_argument;
  std::u16string id = *to_utf16(snapshot_id);
  auto quoted = quote_argument(*wide_path);
  auto options = build_option_arguments(access);
  if (!quoted || !options) return ResticStatus::out_of_memory;
  if (u16_length(restic_path) + options->size() + id.size() + quoted->size() + kDumpFixedLength > kMaxCommandLine)
    return ResticStatus::invalid_argument;
  std::u16string command_line =
      format_u16(u"\"%ls\" %lsdump --no-lock %ls %ls", restic_path, options->c_str(), id.c_str(), quoted->c_str());

  TargetFile target;
  prepare_target(target, target_path, overwrite);

  ResticProcess started;
  const uint64_t start_tick = tick_ms();
  {
    EnvironmentBlock environment;
    {
      wchar_t* inherited = GetEnvironmentStringsW();
      bool built = build_restic_environment(access, as_u16(inherited), environment);
      if (inherited) FreeEnvironmentStringsW(inherited);
      if (!built) return ResticStatus::out_of_memory;
    }
    log_restic_run(command_line.c_str(), &access);
    bool ok = start_restic_process(command_line.c_str(), environment.data(), started);
    DWORD error = GetLastError();
    environment.clear();
    if (!ok) {
      format_start_error(restic_path, error, message, capacity);
      return ResticStatus::start_failed;
    }
  }
  started.thread.reset();

  // Declared after `started` and `target`: its destructor joins the thread first.
  StdoutCopier copier(started.stdout_read.get(), target);
  std::string stderr_data;
  SecretBuffer<char, kUserInfoCapacity> user_info;
  StderrScan scan;
  scan.hidden = std::string_view(user_info.data(),
                                 location_user_info(access.repository, user_info.data(), user_info.size()));
  bool stderr_open = true;
  ResticStatus status = ResticStatus::ok;
  bool ended = false;
  try {
    stderr_data.reserve(4096);
    copier.start();
  } catch (const std::bad_alloc&) {
    status = ResticStatus::out_of_memory;
  } catch (const std::system_error&) {
    status = ResticStatus::out_of_memory;
  }
  uint64_t last_activity = tick_ms();
  uint64_t last_progress = last_activity;
  uint64_t seen = 0;
  bool progress_called = false;
  // True when the host asks to cancel.
  auto report = [&](uint64_t written) {
    progress_called = true;
    last_progress = tick_ms();
    return progress && progress(written, progress_context) != 0;
  };
  while (status == ResticStatus::ok) {
    bool out_of_memory = false;
    size_t stderr_read = stderr_open ? drain_stderr_pass(started.stderr_read.get(), stderr_data, stderr_open,
                                                         out_of_memory)
                                     : 0;
    if (out_of_memory) {
      status = ResticStatus::out_of_memory;
      break;
    }
    if (scan_stderr_for_refusal(stderr_data, scan)) {
      status = ResticStatus::credentials_refused;
      break;
    }
    if (copier.write_failed()) {
      status = ResticStatus::local_write_failed;
      break;
    }
    const uint64_t written = copier.written();
    const bool output = written != seen;
    seen = written;
    if (output || stderr_read > 0) last_activity = tick_ms();
    if (output && (!progress_called || tick_ms() - last_progress >= kProgressIntervalMs) && report(written)) {
      status = ResticStatus::cancelled;
      break;
    }
    if (WaitForSingleObject(started.process.get(), kQuietWaitMs) == WAIT_OBJECT_0) {
      ended = true;
      break;
    }
    const uint64_t now = tick_ms();
    if (inactivity_limit_ms != 0 && now - last_activity >= inactivity_limit_ms) {
      status = ResticStatus::timeout;
      break;
    }
    if (now - last_progress >= kProgressIntervalMs && report(copier.written())) status = ResticStatus::cancelled;
  }

  DWORD exit_code = 0;
  if (ended) {
    // restic has ended; ending its job too closes any stdout handle a child of it
    // might still hold, so that the thread's read ends once the pipe is empty.
    end_process_tree(started);
    copier.join();
    if (copier.write_failed()) status = ResticStatus::local_write_failed;
    else if (copier.written() != seen && report(copier.written())) status = ResticStatus::cancelled;
    bool out_of_memory = false;
    if (stderr_open) drain_stderr_pass(started.stderr_read.get(), stderr_data, stderr_open, out_of_memory);
    mask_user_info(stderr_data, scan.hidden);
    if (!GetExitCodeProcess(started.process.get(), &exit_code)) exit_code = 1;
    if (status == ResticStatus::ok && exit_code != 0) {
      if (!first_json_message(stderr_data, message, capacity)) raw_text_message(stderr_data, message, capacity);
      status = classify_exit_code(exit_code);
      if (status == ResticStatus::restic_failed && says_path_not_found(stderr_data))
        status = ResticStatus::path_not_found;
    } else if (status == ResticStatus::ok) {
      status = finish_target(target, file_time);
    }
  } else {
    end_process_tree(started);
    copier.join();
    mask_user_info(stderr_data, scan.hidden);
    if (status == ResticStatus::credentials_refused) refusal_message(scan, message, capacity);
  }
  log_restic_result(status, ended, exit_code, start_tick, stderr_data.data(), stderr_data.size());
  return status;  // the TargetFile deletes a temporary file that was not moved into place
}

}  // namespace

ResticStatus dump_file(const char16_t* restic_path, const RepositoryAccess* access, const char* snapshot_id,
                       const char16_t* path, const char16_t* target_path, bool overwrite, uint64_t file_time,
                       uint32_t inactivity_limit_ms, CopyProgress progress, void* progress_context, char16_t* message,
                       size_t capacity) noexcept {
  char16_t local[512];
  if (!message || capacity == 0) message = local, capacity = 512;
  message[0] = 0;
  if (!has_text(restic_path) || !access || !has_text(access->repository) ||
      !(has_text(access->password) || has_text(access->password_file) || has_text(access->password_command)) ||
      !is_snapshot_id(snapshot_id) || !path || !has_text(target_path))
    return ResticStatus::invalid_argument;
  try {
    return dump(restic_path, *access, snapshot_id, path, target_path, overwrite, file_time, inactivity_limit_ms,
                progress, progress_context, message, capacity);
  } catch (const std::bad_alloc&) {
    return ResticStatus::out_of_memory;
  }
}

}  // namespace tarnwick
