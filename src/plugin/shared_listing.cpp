#include "plugin/shared_listing.h"

#include <windows.h>

#include <atomic>
#include <list>
#include <memory>
#include <new>
#include <string>

#include "snapshots/folder_listing.h"
#include "snapshots/listing_cache.h"
#include "snapshots/restic_listing.h"
#include "support/log.h"
#include "support/text.h"
#include "support/win_util.h"

namespace tarnwick {
namespace {

constexpr DWORD kCancelPollMs = 100;
// A listing restic just gave serves the same request for a few seconds: a
// file manager may list a folder again right after listing it (Double
// Commander does), before the background read of the snapshot is done. A
// snapshot never changes; a forget changes the generation.
constexpr uint64_t kRecentMs = 5000;
constexpr size_t kRecentRuns = 4;
constexpr size_t kMostRecentRecords = 4096;  // 0.3 MB of records, at most, per kept run

// One restic run of a folder listing and what it gave. The key fields and
// `waiters` change under the lock; the result is written by the running
// request before `done` is set under the lock, and only read after that.
struct SharedRun {
  std::u16string location;
  std::u16string restic_exe;
  std::string snapshot_id;
  std::u16string path;
  uint64_t generation = 0;
  unsigned waiters = 0;
  bool done = false;
  bool shared = false;  // the result is for the waiting requests too
  uint64_t done_tick = 0;
  ResticStatus status = ResticStatus::ok;
  CompactRecords records;
  bool is_file = false;
  std::u16string message;
};

struct SharedRuns {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE finished = CONDITION_VARIABLE_INIT;
  std::list<std::shared_ptr<SharedRun>> running;
  std::list<std::shared_ptr<const SharedRun>> recent;  // shared results, newest first
};

std::atomic<FolderLister> folder_lister{list_folder_compact};

SharedRuns& shared_runs() {
  static SharedRuns runs;
  return runs;
}

[[nodiscard]] bool same_listing(const SharedRun& run, const OperationContext& context, const char* snapshot_id,
                  const char16_t* path) {
  return run.generation == context.generation && run.snapshot_id == snapshot_id && run.path == path &&
         run.location == context.repository->location && run.restic_exe == context.settings->restic_exe;
}

[[nodiscard]] ResticStatus run_restic_ls(const OperationContext& context, const RunControl* control, const char* snapshot_id,
                           const char16_t* path, CompactRecords* records, bool* is_file) {
  return folder_lister.load()(context.settings->restic_exe.c_str(), context.access, snapshot_id, path, control,
                              records, is_file, context.message, context.message_capacity, kFolderRecordsLimit);
}

// Runs restic for `run` and hands its result to the requests that wait.
[[nodiscard]] ResticStatus lead(const OperationContext& context, const std::shared_ptr<SharedRun>& run,
                  CompactRecords* records, bool* is_file) {
  SharedRuns& runs = shared_runs();
  ResticStatus status =
      run_restic_ls(context, context.run_control, run->snapshot_id.c_str(), run->path.c_str(), records, is_file);
  unsigned waiters;
  {
    ExclusiveLock guard(runs.lock);
    runs.running.remove(run);  // later requests start a run of their own
    waiters = run->waiters;
  }
  // A cancel, a time-out or refused credentials belong to this request alone.
  bool shareable = status == ResticStatus::ok || status == ResticStatus::path_not_found;
  bool keep = shareable && records->size() <= kMostRecentRecords;
  if (shareable && (waiters > 0 || keep)) {
    try {
      run->records = *records;
      run->message = context.message ? context.message : u"";
      run->status = status;
      run->is_file = *is_file;
      run->shared = true;
    } catch (const std::bad_alloc&) {
      run->shared = false;
    }
  }
  {
    ExclusiveLock guard(runs.lock);
    run->done = true;
    run->done_tick = GetTickCount64();
    if (keep && run->shared) {
      try {
        runs.recent.push_front(run);
        if (runs.recent.size() > kRecentRuns) runs.recent.pop_back();
      } catch (const std::bad_alloc&) {
      }
    }
  }
  WakeAllConditionVariable(&runs.finished);
  return status;
}

// Hands `run`'s shared result to this request.
ResticStatus take_result(const OperationContext& context, const SharedRun& run, CompactRecords* records,
                         bool* is_file) {
  *records = run.records;
  *is_file = run.is_file;
  if (context.message && context.message_capacity) copy_truncated(context.message, context.message_capacity, run.message);
  return run.status;
}

// The result restic gave another request for the same listing moments ago.
// Only for remembered credentials: those restic has accepted already.
[[nodiscard]] std::shared_ptr<const SharedRun> find_recent(const OperationContext& context, const char* snapshot_id,
                                                           const char16_t* path) {
  if (!context.from_cache) return nullptr;
  SharedRuns& runs = shared_runs();
  uint64_t now = GetTickCount64();
  std::shared_ptr<const SharedRun> found;
  {
    ExclusiveLock guard(runs.lock);
    runs.recent.remove_if([now](const auto& run) { return now - run->done_tick >= kRecentMs; });
    for (const auto& run : runs.recent)
      if (same_listing(*run, context, snapshot_id, path)) {
        found = run;
        break;
      }
  }
  // A forget of the repository after this request recalled its credentials
  // takes back what was read before it too.
  if (found && !listings_kept_since(context.repository->alias.c_str(), found->generation)) return nullptr;
  return found;
}

// Waits for `run` with the host's cancel poll; false when this request was
// cancelled or ran out of time meanwhile (`status` says which).
[[nodiscard]] bool wait_for(const OperationContext& context, SharedRun& run, uint64_t started, ResticStatus* status) {
  SharedRuns& runs = shared_runs();
  const RunControl* control = context.run_control;
  for (;;) {
    {
      ExclusiveLock guard(runs.lock);
      if (!run.done) SleepConditionVariableSRW(&runs.finished, &runs.lock, kCancelPollMs, 0);
      if (run.done) return true;
    }
    // The host's callback runs with no lock held.
    if (control && control->cancel_poll && control->cancel_poll(control->cancel_context)) {
      *status = ResticStatus::cancelled;
      return false;
    }
    if (control && control->time_limit_ms != 0 && GetTickCount64() - started >= control->time_limit_ms) {
      *status = ResticStatus::timeout;
      return false;
    }
  }
}

[[nodiscard]] ResticStatus follow(const OperationContext& context, const std::shared_ptr<SharedRun>& run, const char* snapshot_id,
                    const char16_t* path, CompactRecords* records, bool* is_file) {
  uint64_t started = GetTickCount64();
  ResticStatus status = ResticStatus::ok;
  bool finished = wait_for(context, *run, started, &status);
  {
    ExclusiveLock guard(shared_runs().lock);
    --run->waiters;
  }
  if (!finished) return status;
  if (run->shared) {
    log_line(u"List %ls: the restic run of another request for the same folder gave the listing", path);
    return take_result(context, *run, records, is_file);
  }
  // The other request's run ended in something of its own: run restic for
  // this one, in the time left.
  log_line(u"List %ls: the restic run of another request for the same folder gave no listing; restic runs again",
           path);
  RunControl control = context.run_control ? *context.run_control : RunControl{};
  if (control.time_limit_ms != 0) {
    uint64_t waited = GetTickCount64() - started;
    if (waited >= control.time_limit_ms) return ResticStatus::timeout;
    control.time_limit_ms -= static_cast<uint32_t>(waited);
  }
  return run_restic_ls(context, &control, snapshot_id, path, records, is_file);
}

}  // namespace

void set_folder_lister(FolderLister lister) noexcept { folder_lister.store(lister ? lister : list_folder_compact); }

ResticStatus list_folder_shared(const OperationContext& context, const char* snapshot_id, const char16_t* path,
                                CompactRecords* records, bool* is_file) noexcept {
  try {
    if (std::shared_ptr<const SharedRun> recent = find_recent(context, snapshot_id, path)) {
      log_line(u"List %ls: the listing restic gave %llu ms ago for the same folder is used", path,
               static_cast<unsigned long long>(GetTickCount64() - recent->done_tick));
      return take_result(context, *recent, records, is_file);
    }
    SharedRuns& runs = shared_runs();
    std::shared_ptr<SharedRun> run;
    bool leading = false;
    {
      ExclusiveLock guard(runs.lock);
      for (const auto& candidate : runs.running) {
        if (same_listing(*candidate, context, snapshot_id, path)) {
          run = candidate;
          ++run->waiters;
          break;
        }
      }
      if (!run) {
        run = std::make_shared<SharedRun>();
        run->location = context.repository->location;
        run->restic_exe = context.settings->restic_exe;
        run->snapshot_id = snapshot_id;
        run->path = path;
        run->generation = context.generation;
        runs.running.push_back(run);
        leading = true;
      }
    }
    if (leading) return lead(context, run, records, is_file);
    return follow(context, run, snapshot_id, path, records, is_file);
  } catch (const std::bad_alloc&) {
    return ResticStatus::out_of_memory;
  }
}

}  // namespace tarnwick
