/*
 * Turns a failed ResticStatus into a Win32 last error for the host and, where one is due, a
 * message for the user. report_error classifies the status, chooses between the caller's message
 * and a fixed text, and passes it to show_error, which writes the log and calls the host's log and
 * message box if those callbacks are set. The two notice functions serve commands still in
 * progress: they get a RetryContext through an untyped pointer and go through log_line and
 * host_log, without a message box.
 */
#include "plugin/error_report.h"

#include <windows.h>

#include "config/config.h"
#include "plugin/apply_settings.h"
#include "plugin/host.h"
#include "support/log.h"
#include "support/text.h"
#include "support/win_util.h"

namespace tarnwick {
namespace {

constexpr size_t kShownMessageUnits = 1024;  // at most 1023 characters

struct ErrorClass {
  DWORD last_error;
  const char16_t* fallback;  // null: nothing is shown
};

ErrorClass classify(ResticStatus status) {
  switch (status) {
    case ResticStatus::invalid_argument: return {ERROR_INVALID_PARAMETER, nullptr};
    case ResticStatus::start_failed: return {ERROR_FILE_NOT_FOUND, u"Failed to execute restic.exe."};
    case ResticStatus::out_of_memory: return {ERROR_NOT_ENOUGH_MEMORY, nullptr};
    case ResticStatus::wrong_password: return {ERROR_ACCESS_DENIED, u"Wrong repository password."};
    case ResticStatus::repository_not_found: return {ERROR_PATH_NOT_FOUND, u"Repository does not exist."};
    case ResticStatus::repository_locked: return {ERROR_LOCK_VIOLATION, u"Repository is locked."};
    // Gives the host the same code as a missing repository, but without a message.
    case ResticStatus::path_not_found: return {ERROR_PATH_NOT_FOUND, nullptr};
    case ResticStatus::timeout: return {ERROR_TIMEOUT, u"Restic command timed out."};
    case ResticStatus::cancelled: return {ERROR_CANCELLED, nullptr};
    // Empty but not null, so report_error still shows something: the caller's message, or
    // show_error's general text if there is none.
    case ResticStatus::credentials_refused: return {ERROR_ACCESS_DENIED, u""};
    // Takes every status not named above, a success included, so report_error is to be called for
    // failures only.
    default: return {ERROR_GEN_FAILURE, u"Restic command failed."};
  }
}

}  // namespace

void report_error(ResticStatus status, const Repository* repository, const char16_t* message) {
  ErrorClass error = classify(status);
  // Out of memory is shown only with a message of its own (a folder past its bound).
  if (status == ResticStatus::out_of_memory && message && message[0]) error.fallback = message;
  if (error.fallback) {
    const char16_t* text = error.fallback;
    // The caller's message normally replaces the fixed text: a locked repository with the message
    // "abc" shows "abc". A timeout keeps its fixed text whatever the message, and a refusal takes
    // the message even when it is null or empty.
    if (status == ResticStatus::credentials_refused) {
      text = message;  // as it is; an empty one gets show_error's fallback
    } else if (status != ResticStatus::timeout && message && message[0]) {
      text = message;
    }
    show_error(repository, text);
  }
  // Set last, because the logging and the host's callbacks in show_error may change the thread's
  // last error.
  SetLastError(error.last_error);
}

void show_error(const Repository* repository, const char16_t* text) {
  char16_t message[kShownMessageUnits];
  // Null and empty text count alike. Without text, a repository with the alias "home" gives
  // "[home] Restic command failed." and no repository gives "Restic plugin error."
  bool has_text = text && text[0];
  if (repository && !repository->alias.empty()) {
    format_to(message, kShownMessageUnits, u"[%ls] %ls", repository->alias.c_str(),
              has_text ? text : u"Restic command failed.");
  } else {
    copy_truncated(message, kShownMessageUnits, has_text ? text : u"Restic plugin error.");
  }
  log_line(u"Error shown to the user: %ls", message);
  HostConnection& h = host();
  if (h.log) h.log(h.plugin_number, kLogImportantError, as_wide(message));
  // Either callback may be null, for instance before FsInitW has stored them; the message then
  // still reaches the log.
  if (h.request) {
    char16_t title[kNameCapacity];
    load_root_name(title, kNameCapacity);
    // The request needs a buffer for an answer, but neither it nor the returned value is used.
    wchar_t answer[4] = {};
    h.request(h.plugin_number, kRequestMessageBox, as_wide(title), as_wide(message), answer, 4);
  }
}

void log_retry_notice(const char* line, void* context) {
  if (!line) return;
  char16_t text[kShownMessageUnits];
  // A line whose conversion reports failure is left out of both logs.
  if (utf8_to_utf16(line, text, kShownMessageUnits) < 0) return;
  log_line(u"  restic: %ls", text);
  // The context and its repository may both be null; the notice then goes out without an alias.
  auto* retry = static_cast<const RetryContext*>(context);
  host_log(false, retry && retry->repository ? retry->repository->alias.c_str() : nullptr, u"restic: %ls", text);
}

void log_wait_notice(std::u16string_view command, uint64_t elapsed_ms, void* context) {
  auto* waiting = static_cast<const RetryContext*>(context);
  // Unlike the retry notice, this one is dropped without a context.
  if (!waiting) return;
  const char16_t* step = command == u"snapshots" ? u"reading the snapshot list"
                         : command == u"ls"      ? u"listing the folder"
                         : command == u"find"    ? u"searching the snapshots"
                         : command == u"cat"     ? u"reading the repository's configuration"
                                                 : u"running";
  // A string_view need not end in a terminator, which %ls relies on, so the command is copied
  // first, cut to 15 units if longer.
  char16_t name[16];
  copy_truncated(name, 16, command);
  const char16_t* alias = waiting->repository ? waiting->repository->alias.c_str() : nullptr;
  // Whole seconds, rounded down: 12999 ms is shown as 12 s.
  host_log(false, alias, u"Waiting for restic %ls (%ls) for %ls: %llu s so far", name, step,
           waiting->host_path ? waiting->host_path : u"", static_cast<unsigned long long>(elapsed_ms / 1000));
}

}  // namespace tarnwick
