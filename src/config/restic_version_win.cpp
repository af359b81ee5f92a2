// The gate before every repository operation: restic resolved, new enough,
// and the repository's section usable. The version found is remembered for
// one executable (path, size and last-write time).
#include <windows.h>

#include <new>

#include "config/paths.h"
#include "config/restic_check.h"
#include "plugin/error_report.h"
#include "restic/commands.h"
#include "restic/run.h"
#include "support/log.h"
#include "support/text.h"
#include "support/win_util.h"

namespace tarnwick {
namespace {

constexpr size_t kVersionMessageCapacity = 1280;

// Holds a single executable, so using two in turn queries each again. The lock guards the other
// fields, which belong together.
struct VersionCache {
  SRWLOCK lock = SRWLOCK_INIT;
  char16_t path[kPathCapacity] = {};
  uint64_t size = 0;
  uint64_t write_time = 0;
  uint32_t version = kVersionUnknown;
};

VersionCache& version_cache() {
  static VersionCache cache;
  return cache;
}

uint32_t cached_version(const char16_t* path, uint64_t size, uint64_t write_time) {
  VersionCache& cache = version_cache();
  SharedLock lock(cache.lock);
  // A replaced file differs in size or write time and misses. An unfilled cache holds
  // kVersionUnknown, so it reads as a miss too.
  if (cache.size == size && cache.write_time == write_time && iequals(cache.path, path)) return cache.version;
  return kVersionUnknown;
}

void store_version(const char16_t* path, uint64_t size, uint64_t write_time, uint32_t version) {
  VersionCache& cache = version_cache();
  // The fields change under one exclusive lock, so a reader cannot pair the old path with a new
  // version.
  ExclusiveLock lock(cache.lock);
  copy_truncated(cache.path, kPathCapacity, path);
  cache.size = size;
  cache.write_time = write_time;
  cache.version = version;
}

// Asks restic; kVersionUnknown when the answer could not be had (logged).
uint32_t query_version(const char16_t* path) {
  RunControl control;
  control.time_limit_ms = kVersionQueryTimeLimitMs;
  uint32_t version = 0;
  char16_t error[kMessageCapacity] = {};
  ResticStatus status = query_restic_version(path, &control, &version, error, kMessageCapacity);
  // Output that is not the expected JSON is taken as an answer and gets cached; the other failures
  // return kVersionUnknown and do not.
  if (status == ResticStatus::unexpected_output) {
    log_line(u"%ls reports no version as JSON (it printed: %ls): older than restic 0.17.0", path, error);
    return kVersionNoJson;
  }
  if (status != ResticStatus::ok) {
    log_line(u"Version of %ls not known (%ls): not checked", path, error);
    return kVersionUnknown;
  }
  log_line(u"%ls is restic %u.%u.%u", path, static_cast<unsigned>(version / 1000000),
           static_cast<unsigned>(version / 1000 % 1000), static_cast<unsigned>(version % 1000));
  return version;
}

}  // namespace

// An empty message means no objection. That includes a null path, unreadable file attributes, a
// query without an answer and lack of memory, so only a version known to be too old stops an
// operation.
void check_restic_version(const char16_t* path, char16_t* message, size_t capacity) noexcept {
  if (!message || capacity == 0) return;
  message[0] = 0;
  if (!path) return;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(as_wide(path), GetFileExInfoStandard, &data)) return;
  uint64_t size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  uint64_t write_time = (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
  try {
    uint32_t version = cached_version(path, size, write_time);
    if (version == kVersionUnknown) {
      // No lock is held while restic runs. Two threads may therefore both ask, and the later store
      // replaces the earlier.
      version = query_version(path);
      if (version == kVersionUnknown) return;  // not cached: the next operation asks again
      store_version(path, size, write_time, version);
    }
    copy_truncated(message, capacity, restic_version_message(path, version));
  } catch (const std::bad_alloc&) {
    // The exception must be caught here because the function is noexcept and would otherwise end
    // the process.
    message[0] = 0;
  }
}

// Tests in the order path, version, section, and shows only the first problem. The version query
// needs a resolved path, so that test has to lead.
bool check_restic_ready(const Settings& settings, const Repository& repository) noexcept {
  // A name that is still bare means that resolving failed; restic_problem then holds the reason if
  // one was recorded.
  if (!is_absolute_path(settings.restic_exe)) {
    show_error(&repository, settings.restic_problem.empty() ? u"restic.exe not found." : settings.restic_problem.c_str());
    return false;
  }
  char16_t message[kVersionMessageCapacity];
  check_restic_version(settings.restic_exe.c_str(), message, kVersionMessageCapacity);
  if (message[0]) {
    show_error(&repository, message);
    return false;
  }
  // The text comes from mark_unusable and already names key, section and file.
  if (!repository.unusable.empty()) {
    show_error(&repository, repository.unusable.c_str());
    return false;
  }
  return true;
}

}  // namespace tarnwick
