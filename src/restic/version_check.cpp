// The version of restic.exe. The version found is remembered for one
// executable (path, size and last-write time); a check the file itself
// answered badly (an error, no answer in time, output past its bound) is
// remembered for a minute, so that the next calls fail at once. A failed
// start says nothing about the file: the next call tries again.
#include "restic/version_check.h"

#include <windows.h>

#include <new>

#include "config/restic_check.h"
#include "restic/commands.h"
#include "restic/run.h"
#include "support/log.h"
#include "support/status.h"
#include "support/text.h"
#include "support/win_util.h"

namespace tarnwick {
namespace {

// A failed check is remembered this long: a restic.exe that hangs on
// `version` then costs one time limit, not one per host call.
constexpr uint64_t kFailedCheckKeptMs = 60000;
constexpr const char16_t* kNoAnswerMessage =
    u"%ls did not report its version within %u seconds. It is tried again in a minute, or as soon as the file "
    u"changes.";
constexpr const char16_t* kFailedMessage =
    u"%ls could not report its version (%ls). It is tried again in a minute, or as soon as the file changes.";

struct FileIdentity {
  char16_t path[kPathCapacity] = {};
  uint64_t size = 0;
  uint64_t write_time = 0;

  [[nodiscard]] bool same(const char16_t* other_path, uint64_t other_size, uint64_t other_time) const {
    return size == other_size && write_time == other_time && iequals(path, other_path);
  }
  void set(const char16_t* other_path, uint64_t other_size, uint64_t other_time) {
    copy_truncated(path, kPathCapacity, other_path);
    size = other_size;
    write_time = other_time;
  }
};

struct VersionCache {
  SRWLOCK lock = SRWLOCK_INIT;
  FileIdentity checked;
  uint32_t version = kVersionUnknown;
  FileIdentity failed;  // the last check that gave no answer, with its message
  uint64_t failed_at = 0;
  char16_t failed_message[kVersionMessageCapacity] = {};
};

VersionCache& version_cache() {
  static VersionCache cache;
  return cache;
}

uint32_t cached_version(const char16_t* path, uint64_t size, uint64_t write_time) {
  VersionCache& cache = version_cache();
  SharedLock lock(cache.lock);
  return cache.checked.same(path, size, write_time) ? cache.version : kVersionUnknown;
}

void store_version(const char16_t* path, uint64_t size, uint64_t write_time, uint32_t version) {
  VersionCache& cache = version_cache();
  ExclusiveLock lock(cache.lock);
  cache.checked.set(path, size, write_time);
  cache.version = version;
  if (cache.failed.same(path, size, write_time)) cache.failed = FileIdentity{};
}

// The message of a recent failed check of this very file; false when there is none.
[[nodiscard]] bool recent_failure(const char16_t* path, uint64_t size, uint64_t write_time, char16_t* message, size_t capacity) {
  VersionCache& cache = version_cache();
  SharedLock lock(cache.lock);
  if (!cache.failed.same(path, size, write_time) || GetTickCount64() - cache.failed_at >= kFailedCheckKeptMs)
    return false;
  copy_truncated(message, capacity, cache.failed_message);
  return true;
}

void store_failure(const char16_t* path, uint64_t size, uint64_t write_time, const char16_t* message) {
  VersionCache& cache = version_cache();
  ExclusiveLock lock(cache.lock);
  cache.failed.set(path, size, write_time);
  cache.failed_at = GetTickCount64();
  copy_truncated(cache.failed_message, kVersionMessageCapacity, message);
}

// Asks restic, within the version query's time limit and the caller's
// cancel. Ready with `version` set (kVersionNoJson for an answer that is no
// JSON version; kVersionUnknown when our own memory ran out: asked again
// next time); refused with the message, remembered for this file; or cancelled.
[[nodiscard]] ResticCheck ask_version(const char16_t* path, uint64_t size, uint64_t write_time, CancelPollFunction cancel_poll,
                        void* cancel_context, uint32_t* version, char16_t* message, size_t capacity) {
  RunControl control;
  control.time_limit_ms = kVersionQueryTimeLimitMs;
  control.cancel_poll = cancel_poll;
  control.cancel_context = cancel_context;
  char16_t error[kMessageCapacity] = {};
  ResticStatus status = query_restic_version(path, &control, version, error, kMessageCapacity);
  switch (status) {
    case ResticStatus::ok:
      log_line(u"%ls is restic %u.%u.%u", path, static_cast<unsigned>(*version / 1000000),
               static_cast<unsigned>(*version / 1000 % 1000), static_cast<unsigned>(*version % 1000));
      return ResticCheck::ready;
    case ResticStatus::unexpected_output:
      log_line(u"%ls reports no version as JSON (it printed: %ls): older than restic 0.17.0", path, error);
      *version = kVersionNoJson;
      return ResticCheck::ready;
    case ResticStatus::cancelled:
      log_line(u"Version check of %ls cancelled", path);
      return ResticCheck::cancelled;
    case ResticStatus::out_of_memory:
      log_line(u"Version of %ls not known (%hs): not checked", path, status_name(status));
      *version = kVersionUnknown;
      return ResticCheck::ready;
    default:
      break;
  }
  if (!error[0]) format_to(error, kMessageCapacity, u"%hs", status_name(status));
  if (status == ResticStatus::start_failed || status == ResticStatus::invalid_argument) {
    // Wine's ERROR_INTERNAL_ERROR or a scanner holding the file: gone a moment later.
    log_line(u"Version of %ls not known (%ls): asked again at the next call", path, error);
    copy_truncated(message, capacity, error);
    return ResticCheck::refused;
  }
  log_line(u"Version of %ls not known (%ls): refused for %u s", path, error,
           static_cast<unsigned>(kFailedCheckKeptMs / 1000));
  if (status == ResticStatus::timeout)
    format_to(message, capacity, kNoAnswerMessage, path, static_cast<unsigned>(kVersionQueryTimeLimitMs / 1000));
  else
    format_to(message, capacity, kFailedMessage, path, error);
  store_failure(path, size, write_time, message);
  return ResticCheck::refused;
}

}  // namespace

ResticCheck check_restic_version(const char16_t* path, CancelPollFunction cancel_poll, void* cancel_context,
                                 char16_t* message, size_t capacity) noexcept {
  if (!message || capacity == 0) return ResticCheck::ready;
  message[0] = 0;
  if (!path) return ResticCheck::ready;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(as_wide(path), GetFileExInfoStandard, &data)) return ResticCheck::ready;
  uint64_t size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  uint64_t write_time = (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
  try {
    uint32_t version = cached_version(path, size, write_time);
    if (version == kVersionUnknown) {
      if (recent_failure(path, size, write_time, message, capacity)) return ResticCheck::refused;
      ResticCheck asked = ask_version(path, size, write_time, cancel_poll, cancel_context, &version, message, capacity);
      if (asked != ResticCheck::ready || version == kVersionUnknown) return asked;
      store_version(path, size, write_time, version);
    }
    copy_truncated(message, capacity, restic_version_message(path, version));
    return message[0] ? ResticCheck::refused : ResticCheck::ready;
  } catch (const std::bad_alloc&) {
    message[0] = 0;
    return ResticCheck::ready;
  }
}

}  // namespace tarnwick
