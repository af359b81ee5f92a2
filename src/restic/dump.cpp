// restic dump straight into a temporary file next to the target (Windows).
#include "restic/dump.h"

#include <new>
#include <string_view>

#include "restic/command_line.h"
#include "restic/process.h"
#include "restic/restic_path.h"
#include "restic/run.h"
#include "restic/target_file.h"
#include "support/mask.h"
#include "support/secret_buffer.h"
#include "support/text.h"

namespace tarnwick {
namespace {

constexpr uint64_t kProgressIntervalMs = 100;
constexpr DWORD kQuietWaitMs = 20;
constexpr size_t kDumpFixedLength = 23;  // quotes, blanks and "dump --no-lock"

// What restic says when the path is missing in the snapshot or not a file.
[[nodiscard]] bool says_path_not_found(std::string_view stderr_data) {
  for (std::string_view phrase : {"not found in snapshot", "does not exist", "should be a dir, but is a"})
    if (stderr_data.find(phrase) != std::string_view::npos) return true;
  return false;
}

// What restic says when it cannot write its stdout, which is the temporary file.
[[nodiscard]] bool says_write_failed(std::string_view stderr_data) {
  return stderr_data.find("write /dev/stdout:") != std::string_view::npos;
}

// Whether the finished output could be a tar archive: whole 512-byte blocks ending in
// two zero blocks, the first a header (Go's tar writer always marks it "ustar") or,
// for an empty folder, the end itself. Restic has ended, so the file position is ours.
[[nodiscard]] bool looks_like_tar(HANDLE file, uint64_t size) {
  constexpr uint64_t kBlock = 512;
  if (size < 2 * kBlock || size % kBlock != 0) return false;
  unsigned char block[kBlock];
  DWORD read = 0;
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !ReadFile(file, block, sizeof block, &read, nullptr) ||
      read != sizeof block)
    return true;  // unreadable: ask
  if (std::string_view(reinterpret_cast<const char*>(block) + 257, 5) == "ustar") return true;
  for (unsigned char byte : block)
    if (byte != 0) return false;
  return true;
}

// The temporary file's size, which is what restic has written so far; `known` when it cannot be read.
uint64_t written_size(HANDLE file, uint64_t known) {
  LARGE_INTEGER size;
  return GetFileSizeEx(file, &size) ? static_cast<uint64_t>(size.QuadPart) : known;
}

[[nodiscard]] ResticStatus dump(const char16_t* restic_path, const RepositoryAccess& access, const char* snapshot_id,
                  const char16_t* path, const char16_t* target_path, bool overwrite, uint64_t file_time,
                  uint32_t inactivity_limit_ms, CopyProgress progress, void* progress_context, char16_t* message,
                  size_t capacity, ArchiveCheck archive_check, void* check_context) {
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

  // restic writes its stdout straight into the temporary file: under Wine a pipe
  // passes every piece through the wineserver, a file written by restic does not.
  TargetFile target;
  prepare_target(target, target_path, overwrite);
  HANDLE file = open_temporary(target);
  if (file == INVALID_HANDLE_VALUE) return ResticStatus::local_write_failed;

  StartedRun run;
  ResticStatus status = start_logged_run(restic_path, command_line.c_str(), &access, run, message, capacity, file);
  if (status != ResticStatus::ok) return status;
  ResticProcess& started = run.process;
  StderrScan& scan = run.scan;

  std::string stderr_data;
  bool stderr_open = true;
  bool ended = false;
  try {
    stderr_data.reserve(4096);
  } catch (const std::bad_alloc&) {
    status = ResticStatus::out_of_memory;
  }
  uint64_t last_activity = tick_ms();
  uint64_t last_progress = last_activity;
  uint64_t written = 0;
  uint64_t reported = 0;
  bool progress_called = false;
  // True when the host asks to cancel.
  auto report = [&] {
    progress_called = true;
    last_progress = tick_ms();
    reported = written;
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
    const uint64_t size = written_size(file, written);
    const bool output = size != written;  // a growing file is restic's output
    written = size;
    if (output || stderr_read > 0) last_activity = tick_ms();
    if (output && (!progress_called || tick_ms() - last_progress >= kProgressIntervalMs) && report()) {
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
    if (now - last_progress >= kProgressIntervalMs && report()) status = ResticStatus::cancelled;
  }

  // Also before the temporary file is renamed or deleted: no process of the job may still hold it open.
  end_process_tree(started);
  DWORD exit_code = 0;
  if (ended) {
    // The host hears the final count even when restic wrote it within 100 ms of the last report.
    written = written_size(file, written);
    if (written != reported && report()) status = ResticStatus::cancelled;
    bool out_of_memory = false;
    if (stderr_open) drain_stderr_pass(started.stderr_read.get(), stderr_data, stderr_open, out_of_memory);
    mask_user_info(stderr_data, scan.hidden);
    if (!GetExitCodeProcess(started.process.get(), &exit_code)) exit_code = 1;
    if (status == ResticStatus::ok && exit_code != 0) {
      if (!first_json_message(stderr_data, message, capacity, scan.hidden))
        raw_text_message(stderr_data, message, capacity);
      status = classify_exit_code(exit_code);
      if (status == ResticStatus::restic_failed && says_write_failed(stderr_data))
        status = ResticStatus::local_write_failed;
      else if (status == ResticStatus::restic_failed && says_path_not_found(stderr_data))
        status = ResticStatus::path_not_found;
    } else if (status == ResticStatus::ok) {
      if (archive_check && looks_like_tar(file, written)) status = archive_check(check_context);
      if (status == ResticStatus::ok) status = finish_target(target, file_time);
    }
  } else {
    mask_user_info(stderr_data, scan.hidden);
    if (status == ResticStatus::credentials_refused) refusal_message(scan, message, capacity);
  }
  log_restic_result(status, ended, exit_code, run.start_tick, stderr_data.data(), stderr_data.size());
  return status;  // the TargetFile deletes a temporary file that was not moved into place
}

}  // namespace

ResticStatus dump_file(const char16_t* restic_path, const RepositoryAccess* access, const char* snapshot_id,
                       const char16_t* path, const char16_t* target_path, bool overwrite, uint64_t file_time,
                       uint32_t inactivity_limit_ms, CopyProgress progress, void* progress_context, char16_t* message,
                       size_t capacity, ArchiveCheck archive_check, void* check_context) noexcept {
  char16_t local[512];
  if (!message || capacity == 0) message = local, capacity = 512;
  message[0] = 0;
  if (!has_text(restic_path) || !access || !usable_access(*access) || !is_snapshot_id(snapshot_id) || !path || !has_text(target_path))
    return ResticStatus::invalid_argument;
  try {
    return dump(restic_path, *access, snapshot_id, path, target_path, overwrite, file_time, inactivity_limit_ms,
                progress, progress_context, message, capacity, archive_check, check_context);
  } catch (const std::bad_alloc&) {
    return ResticStatus::out_of_memory;
  }
}

}  // namespace tarnwick
