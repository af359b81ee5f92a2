/*
 * Runs two kinds of thread-pool job for the shared listing cache: one reads the complete contents
 * of a snapshot into an index, the other fetches a repository's snapshot list again. A start
 * function checks and marks the cache entry under the exclusive lock, copies what the job needs
 * and submits it. The job runs restic without holding the lock and takes it again to store the
 * result. Meanwhile read_progress_poll, installed as restic's cancel poll, stops a run whose
 * result may_store would refuse. Cache pointers are not carried across an unlocked stretch; entry
 * and slot are looked up again by repository and snapshot id.
 */
#include "snapshots/background.h"

#include <windows.h>

#include <memory>

#include "restic/repository_access.h"
#include "snapshots/listing_cache.h"
#include "snapshots/restic_listing.h"
#include "snapshots/snapshot_index.h"
#include "snapshots/snapshot_list.h"
#include "support/log.h"
#include "support/secret_buffer.h"
#include "support/thread_pool.h"

namespace tarnwick {
namespace {

// Counts the reads of all repositories together; any_slot_reading limits a single repository to
// one at a time.
constexpr uint32_t kMaxBackgroundReads = 3;
// Measured from the moment the slot was marked failed.
constexpr uint64_t kRetryFailedAfterMs = 60000;
// Tested only when restic's poll runs, so the gap between two lines can be longer.
constexpr uint64_t kProgressLineEveryMs = 5000;
// Stands in when the message buffer stayed empty, for example because the credential getter
// returned false and restic was not run.
constexpr char16_t kNoMessage[] = u"restic failed, was cancelled or had no password";

// What a work item needs, copied so that it does not depend on the Settings
// of the host call that started it.
struct BackgroundJob {
  std::u16string alias;
  std::u16string location;
  Repository repository;
  std::u16string restic_path;
  std::string text;  // the snapshot id, or the SnapshotTimeFormat of a list re-read
  uint64_t generation = 0;
  CredentialGetter credential_getter = nullptr;
};

// Fills `job` from the cache entry of its repository (under the cache lock).
void fill_job(BackgroundJob& job, const RepositoryCache& entry, const Repository& repository,
              const char16_t* restic_path, std::string_view text, CredentialGetter credential_getter) {
  job.alias = entry.alias;
  job.location = entry.location;
  job.repository = repository;
  job.restic_path = restic_path;
  job.text = text;
  // Read under the same lock that covers the marking of the entry, so the number belongs to the
  // cache state in which the job was started.
  job.generation = listing_cache().generation;
  job.credential_getter = credential_getter;
}

// State kept between the polls of one restic run. It lives on the stack of the job function, which
// outlasts the run. Whether `index` is set decides which half of read_progress_poll applies.
struct ReadProgress {
  uint64_t generation = 0;
  const BackgroundJob* job = nullptr;
  SnapshotIndex* index = nullptr;  // none for a list re-read
  uint64_t started_at = 0;
  uint64_t last_report_at = 0;
  uint64_t last_count = 0;
  uint64_t count_changed_at = 0;
  // The share of cache.reading_bytes that this read has added and not yet given back.
  uint64_t accounted = 0;
  // Stopped in favour of the other running reads; read_whole_snapshot uses it to choose the log
  // text.
  bool set_aside = false;
  // Once set, later polls return at once and no longer touch the cache's byte count.
  bool stopped = false;
};

// Non-zero tells restic's runner to stop. For a whole snapshot it also keeps the memory account,
// watches for a stall and writes progress lines; for a list re-read it checks only whether the
// result may still be stored.
int read_progress_poll(void* context) {
  auto& progress = *static_cast<ReadProgress*>(context);
  if (progress.stopped) return 1;
  ListingCache& cache = listing_cache();
  const char16_t* alias = progress.job->alias.c_str();
  bool ok;
  if (progress.index) {
    uint64_t cost = index_cost(progress.index);
    ExclusiveGuard lock(cache.lock);
    ok = may_store(alias, progress.generation);
    // Adds just the growth since the previous poll: with 10 MiB accounted and a cost of 14 MiB
    // now, reading_bytes rises by 4 MiB.
    cache.reading_bytes += cost - progress.accounted;
    progress.accounted = cost;
    // Room is asked of the cached indexes before a read is given up. Example with a budget of 100:
    // if reads of 60 and 50 still total 110 afterwards, the one polled now is set aside. A lone
    // read of 110 has a cost equal to reading_bytes and goes on, bounded by the limit given to
    // index_create.
    if (ok && cache.budget < cache.reading_bytes + cache.cached_bytes) {
      make_room(cache.reading_bytes, nullptr);
      // Only worth stopping when other reads share the memory.
      if (cache.budget < cache.reading_bytes && cost < cache.reading_bytes) progress.set_aside = true;
    }
    // The bytes are given back here and not when restic has ended, so the next poll of another
    // read already counts without them.
    if (progress.set_aside || !ok) {
      cache.reading_bytes -= progress.accounted;
      progress.accounted = 0;
      progress.stopped = true;
    }
    if (progress.set_aside) return 1;
  } else {
    // A list re-read has no bytes to account for and changes nothing in the cache, so the shared
    // lock is enough.
    SharedGuard lock(cache.lock);
    ok = may_store(alias, progress.generation);
  }

  uint64_t now = cache_now();
  if (progress.index) {
    uint64_t count = index_entry_count(progress.index);
    // The time limit runs from the last new entry, not from the start: a read may take hours as
    // long as entries keep coming. Waiting for the first entry counts too, since last_count starts
    // at 0.
    if (count != progress.last_count) {
      progress.last_count = count;
      progress.count_changed_at = now;
    } else if (now - progress.count_changed_at >= kResticTimeLimitMs) {
      log_line(u"Background listing of '%ls' given up: no new entry for %u minutes", alias,
               kResticTimeLimitMs / 60000);
      return 1;
    }
  }
  if (!ok) return 1;
  // last_report_at begins at the start time, so a read that ends within five seconds shows no
  // progress line.
  if (progress.index && now - progress.last_report_at >= kProgressLineEveryMs) {
    progress.last_report_at = now;
    worker_host_log(alias, u"Snapshot %.8hs: %u files and folders read so far (%llu s)", progress.job->text.c_str(),
                    static_cast<unsigned>(progress.last_count),
                    static_cast<unsigned long long>((now - progress.started_at) / 1000));
  }
  return 0;
}

// Works in three stages: restic fills an index that belongs to this call alone, the outcome and
// its figures are settled without the lock, and then the index is installed or the slot gets the
// state that explains why not.
void read_whole_snapshot(BackgroundJob& job) {
  ListingCache& cache = listing_cache();
  const char16_t* alias = job.alias.c_str();
  const char* id = job.text.c_str();
  uint64_t started = cache_now();
  uint64_t budget;
  {
    SharedGuard lock(cache.lock);
    budget = cache.budget;
  }

  SecretBuffer<char16_t, kCredentialUnits> credentials;
  char16_t message[kMessageCapacity] = {};
  OwnedSnapshotIndex index;
  // Stays `cancelled` when there are no credentials or no index could be created, which leads to
  // the failed outcome below.
  ResticStatus status = ResticStatus::cancelled;
  ReadProgress progress;
  if (job.credential_getter(alias, credentials.data())) {
    index.reset(index_create(budget));
    if (index) {
      progress.generation = job.generation;
      progress.job = &job;
      progress.index = index.get();
      // With count_changed_at left at 0, the first poll could mistake the whole clock value for a
      // stall and end the read.
      progress.started_at = progress.last_report_at = progress.count_changed_at = started;
      RepositoryAccess access = make_repository_access(job.repository, credentials.data());
      RunControl control;
      // No time limit is set on this run; the stall check in the poll takes that part.
      control.cancel_poll = read_progress_poll;
      control.cancel_context = &progress;
      IndexStatus index_result = IndexStatus::ok;
      status = list_whole_snapshot(job.restic_path.c_str(), &access, id, &control, index.get(), &index_result,
                                   message, kMessageCapacity);
    }
  }
  // Wiped as soon as restic is done, before any wait for the cache lock. `access`, made from these
  // units, is out of scope by now.
  credentials.wipe();
  {
    ExclusiveGuard lock(cache.lock);
    // Gives back what the polls added. After a stop by the poll `accounted` is already 0, so
    // nothing is subtracted twice.
    cache.reading_bytes -= progress.accounted;
  }

  IndexState outcome = status == ResticStatus::ok ? IndexState::ready
                       : (index && index_status(index.get()) == IndexStatus::too_large) ? IndexState::too_large
                                                                                        : IndexState::failed;
  // The figures are taken now because the log lines at the end need them after the index has been
  // freed or moved into the slot.
  auto entries = static_cast<unsigned>(index ? index_entry_count(index.get()) : 0);
  uint64_t cost = index ? index_cost(index.get()) : 0;
  auto kib = static_cast<unsigned>(cost >> 10);
  uint64_t elapsed = cache_now() - started;
  // A partial index is freed here, before the exclusive lock is taken.
  if (outcome != IndexState::ready) index.reset();

  bool discarded = false;
  {
    ExclusiveGuard lock(cache.lock);
    // The repository may have been forgotten while restic ran. Without this check the result would
    // be stored for an entry that the cache has given up.
    RepositoryCache* entry = may_store(alias, job.generation) ? find_repository_cache(job.repository) : nullptr;
    IndexSlot* slot = entry ? find_index_slot(*entry, id) : nullptr;
    if (!slot) {
      discarded = true;
    } else {
      if (outcome == IndexState::ready) {
        make_room(cost, slot);
        // Tested again because make_room may not have gained enough: with a budget of 100, a cost
        // of 70 and 40 still cached, the total of 110 turns a complete read into too_large, and
        // the index is not installed.
        if (cache.budget < cost + cache.cached_bytes) outcome = IndexState::too_large;
      }
      uint64_t now = cache_now();
      if (outcome == IndexState::ready) {
        install_index(*slot, std::move(index));
      } else {
        set_slot_state(*slot, outcome, now);
      }
      slot->last_used_at.store(now);
    }
  }
  index.reset();  // when the cache did not take it

  if (discarded) {
    log_line(u"Listing of snapshot %hs of '%ls' discarded: the repository was forgotten meanwhile", id, alias);
    return;
  }
  const char16_t* reason = message[0] ? message : kNoMessage;
  switch (outcome) {
    case IndexState::ready:
      // The MiB are rounded up: 2049 KiB show as 3, and 1 KiB shows as 1 instead of 0.
      worker_host_log(alias, u"Snapshot %.8hs read: %u files and folders, %u MiB, %llu s; its folders now open without restic",
                      id, entries, (kib + 1023) / 1024, static_cast<unsigned long long>(elapsed / 1000));
      log_line(u"Listing of snapshot %hs of '%ls' read: %u entries, %u KiB, %llu ms", id, alias, entries, kib,
               static_cast<unsigned long long>(elapsed));
      break;
    // Unlike a failed slot, one in this state is not read again by start_background_read, however
    // old it is.
    case IndexState::too_large:
      log_line(u"Listing of snapshot %hs of '%ls' not kept: larger than SnapshotCacheMB", id, alias);
      worker_host_log(alias, u"Snapshot %.8hs has more files than SnapshotCacheMB holds; its folders stay listed one by one", id);
      break;
    default:
      // The slot is marked failed in both cases, so a new read can start once kRetryFailedAfterMs
      // has passed and the snapshot is asked for again.
      if (progress.set_aside) {
        log_line(u"Listing of snapshot %hs of '%ls' set aside: the snapshots read at the same time need the memory", id,
                 alias);
        worker_host_log(alias, u"Snapshot %.8hs set aside: the snapshots read at the same time need the memory SnapshotCacheMB allows; it is read again later",
                        id);
      } else {
        log_line(u"Listing of snapshot %hs of '%ls' not kept: %ls", id, alias, reason);
        worker_host_log(alias, u"Snapshot %.8hs not read: %ls", id, reason);
      }
      break;
  }
}

// Takes over the job that start_background_read released. Exceptions are caught here because they
// must not leave a thread-pool callback.
void CALLBACK background_read_work(PTP_CALLBACK_INSTANCE instance, void* context) {
  std::unique_ptr<BackgroundJob> job(static_cast<BackgroundJob*>(context));
  if (job) {
    try {
      read_whole_snapshot(*job);
    } catch (...) {  // out of memory: the slot stays "reading" no longer than the job
    }
    job.reset();
    listing_cache().reads_running.fetch_sub(1);
  }
  // Comes last, after the job's destructor has run, because the library's code may be unloaded
  // once the callback has returned.
  release_library_when_callback_returns(instance);
}

// Fetches the list with restic and swaps it into the cache. When restic fails, the cached list
// stays in use, and refresh_running is cleared at the end in either case.
void refresh_list(BackgroundJob& job) {
  ListingCache& cache = listing_cache();
  const char16_t* alias = job.alias.c_str();
  uint64_t started = GetTickCount64();
  SecretBuffer<char16_t, kCredentialUnits> credentials;
  char16_t message[kMessageCapacity] = {};
  SnapshotList* fresh = nullptr;
  ResticStatus status = ResticStatus::cancelled;
  if (job.credential_getter(alias, credentials.data())) {
    // `index` stays null, so the poll skips memory account and stall check; time_limit_ms bounds
    // the run instead.
    ReadProgress progress;
    progress.generation = job.generation;
    progress.job = &job;
    progress.started_at = started;
    RepositoryAccess access = make_repository_access(job.repository, credentials.data());
    RunControl control;
    control.time_limit_ms = kResticTimeLimitMs;
    control.cancel_poll = read_progress_poll;
    control.cancel_context = &progress;
    status = list_snapshots(job.restic_path.c_str(), &access, &control, job.text.c_str(), &fresh, message,
                            kMessageCapacity);
  }
  credentials.wipe();
  // Takes ownership before the status is looked at, so the early end of a failed run frees the
  // list as well.
  SnapshotListPtr list(fresh);

  if (status != ResticStatus::ok) {
    const char16_t* reason = message[0] ? message : kNoMessage;
    log_line(u"Snapshots of '%ls' not re-read in the background, the cached list stays: %ls", alias, reason);
    worker_host_log(alias, u"Snapshot list not re-read, the previous one stays: %ls", reason);
  } else {
    uint64_t elapsed = GetTickCount64() - started;
    auto count = static_cast<unsigned>(snapshot_list_count(list.get()));
    log_line(u"Snapshots of '%ls' re-read in the background: %u, %llu ms", alias, count,
             static_cast<unsigned long long>(elapsed));
    worker_host_log(alias, u"Snapshot list re-read in the background: %u snapshots, %llu s", count,
                    static_cast<unsigned long long>(elapsed / 1000));
    const bool fits = snapshot_list_fits(alias, list->bytes, true);
    // The order of declaration matters: locals are destroyed in reverse, so below `lock` this
    // would free the old list with the lock still held.
    SnapshotListPtr dropped;  // freed after the lock is released
    ExclusiveGuard lock(cache.lock);
    if (may_store(alias, job.generation)) {
      if (!fits) {
        // The cached list no longer shows the repository as it is.
        if (RepositoryCache* entry = find_repository_cache(job.repository)) dropped = std::move(entry->snapshot_list);
      } else if (RepositoryCache* entry = find_or_add_repository_cache(job.repository)) {
        entry->snapshot_list = std::move(list);
        // Restarts the age that start_list_refresh compares with its threshold.
        entry->list_stored_at = cache_now();
        entry->list_format = job.text;
      }
    }
  }
  // The lock above ended with its block, so this does not lock twice. The flag is cleared even
  // when the list was not stored; left set, it would make start_list_refresh turn down further
  // re-reads of this repository.
  ExclusiveGuard lock(cache.lock);
  if (RepositoryCache* entry = find_repository_cache(job.repository)) entry->refresh_running = false;
}

void CALLBACK list_refresh_work(PTP_CALLBACK_INSTANCE instance, void* context) {
  std::unique_ptr<BackgroundJob> job(static_cast<BackgroundJob*>(context));
  if (job) {
    try {
      refresh_list(*job);
    } catch (...) {
      // An exception skips the last lines of refresh_list, so the flag is cleared here. The job
      // must still exist at this point, as it holds the repository to look up.
      ExclusiveGuard lock(listing_cache().lock);
      if (RepositoryCache* entry = find_repository_cache(job->repository)) entry->refresh_running = false;
    }
  }
  job.reset();
  release_library_when_callback_returns(instance);
}

}  // namespace

// Marks the snapshot's slot and hands a job to the thread pool. It returns silently when an
// argument is unusable, the cache has no budget, a limit on running reads is reached, or the
// slot's state rules out a read.
void start_background_read(const Repository& repository, const char16_t* restic_path, const char* snapshot_id,
                           CredentialGetter credential_getter) noexcept {
  if (!restic_path || !snapshot_id || !snapshot_id[0] || !credential_getter) return;
  std::string_view id(snapshot_id);
  if (id.size() > 64 || std::u16string_view(restic_path).size() >= kPathCapacity) return;
  try {
    // Allocated before anything is marked, so running out of memory here leaves the cache as it
    // was.
    auto job = std::make_unique<BackgroundJob>();
    ListingCache& cache = listing_cache();
    {
      ExclusiveGuard lock(cache.lock);
      if (cache.budget == 0) return;
      RepositoryCache* entry = find_or_add_repository_cache(repository);
      // Test and increment happen under one exclusive lock, so two callers cannot both take the
      // last free place.
      if (!entry || any_slot_reading(*entry) || cache.reads_running.load() >= kMaxBackgroundReads) return;
      uint64_t now = cache_now();
      IndexSlot* slot = find_index_slot(*entry, id);
      if (!slot) {
        if (!add_index_slot(*entry, id)) return;
      } else if (slot->state == IndexState::failed && now - slot->state_changed_at >= kRetryFailedAfterMs) {
        set_slot_state(*slot, IndexState::reading, now);
      } else {
        return;
      }
      cache.reads_running.fetch_add(1);
      fill_job(*job, *entry, repository, restic_path, id, credential_getter);
    }
    std::u16string alias = job->alias;  // the job may be gone once submitted
    // On success the callback owns the job and may already have deleted it; release() merely
    // forgets the pointer. On failure `job` still owns it and frees it on return.
    if (submit_work(background_read_work, job.get())) {
      job.release();
      log_line(u"Listing of snapshot %hs of '%ls' started in the background", snapshot_id, alias.c_str());
      host_log(false, repository.alias.c_str(), u"Reading every file and folder of snapshot %.8hs in the background", snapshot_id);
      return;
    }
    // Fetched before the log call, which could overwrite the thread's last error.
    DWORD error = GetLastError();
    log_line(u"Listing of snapshot %hs of '%ls' not started (Windows error %lu)", snapshot_id, job->alias.c_str(),
             static_cast<unsigned long>(error));
    // Takes back the reservation made above. The slot is looked up again and must still be
    // reading, because the lock was free in between; marking it failed delays the next attempt by
    // kRetryFailedAfterMs.
    ExclusiveGuard lock(cache.lock);
    cache.reads_running.fetch_sub(1);
    if (RepositoryCache* entry = find_repository_cache(repository))
      if (IndexSlot* slot = find_index_slot(*entry, id); slot && slot->state == IndexState::reading)
        set_slot_state(*slot, IndexState::failed, cache_now());
  } catch (...) {  // out of memory: nothing is started
  }
}

// Answers from the slot's state under the shared lock; a null id, an unknown repository and a
// snapshot without a slot give false.
bool is_snapshot_being_read(const Repository& repository, const char* snapshot_id) noexcept {
  if (!snapshot_id) return false;
  ListingCache& cache = listing_cache();
  SharedGuard lock(cache.lock);
  RepositoryCache* entry = find_repository_cache(repository);
  IndexSlot* slot = entry ? find_index_slot(*entry, snapshot_id) : nullptr;
  return slot && slot->state == IndexState::reading;
}

// Renews a list that is already cached and has reached the age `threshold_ms`; a repository
// without a cached list is left alone.
void start_list_refresh(const Repository& repository, const char16_t* restic_path, std::string_view time_format,
                        uint64_t threshold_ms, CredentialGetter credential_getter) noexcept {
  if (!restic_path || !credential_getter || time_format.size() > 64 ||
      std::u16string_view(restic_path).size() >= kPathCapacity)
    return;
  try {
    auto job = std::make_unique<BackgroundJob>();
    ListingCache& cache = listing_cache();
    {
      ExclusiveGuard lock(cache.lock);
      RepositoryCache* entry = find_repository_cache(repository);
      uint64_t now = cache_now();
      // Two ages are tested. With a threshold of 300000, a list stored at 1000000 is re-read from
      // 1300000 on. If that attempt fails, list_stored_at stays old, but refresh_started_at holds
      // off the next one until 1600000. A refresh_started_at of 0 means that none was started yet.
      if (!entry || !entry->snapshot_list || entry->refresh_running || now - entry->list_stored_at < threshold_ms ||
          (entry->refresh_started_at != 0 && now - entry->refresh_started_at < threshold_ms))
        return;
      entry->refresh_started_at = now;
      entry->refresh_running = true;
      fill_job(*job, *entry, repository, restic_path, time_format, credential_getter);
    }
    std::u16string alias = job->alias;  // the job may be gone once submitted
    if (submit_work(list_refresh_work, job.get())) {
      job.release();
      log_line(u"Snapshots of '%ls' are re-read in the background", alias.c_str());
      return;
    }
    DWORD error = GetLastError();
    log_line(u"Snapshots of '%ls' not re-read (Windows error %lu)", job->alias.c_str(),
             static_cast<unsigned long>(error));
    // Only the flag is taken back. refresh_started_at stays, so a failed submission also waits for
    // the threshold before the next try.
    ExclusiveGuard lock(cache.lock);
    if (RepositoryCache* entry = find_repository_cache(repository)) entry->refresh_running = false;
  } catch (...) {
  }
}

}  // namespace tarnwick
