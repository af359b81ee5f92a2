#include "plugin/copy_batch.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "credentials/password_cache.h"
#include "plugin/apply_settings.h"
#include "restic/repository_access.h"
#include "restic/restic_path.h"
#include "restic/restore.h"
#include "restic/target_file.h"
#include "snapshots/listing_cache.h"
#include "support/log.h"
#include "support/path_syntax.h"
#include "support/secret_buffer.h"
#include "support/text.h"
#include "support/thread_pool.h"
#include "support/win_util.h"

namespace tarnwick {
namespace {

// Staging folders are "~twcopy-<process>-<its start time>-<n>.tmp" in this
// folder below the system's temporary folder: the host names no target before
// it asks for the first file, and the restore starts while it still lists. A
// large file copied alone is staged beside its target instead, with a record
// of the same name (".txt", holding the folder's path) in this folder. A later
// load removes what a host no longer running left (process ids come again, so
// the start time tells whose it is).
constexpr char16_t kStagingPrefix[] = u"~twcopy-";
constexpr char16_t kStagingFolder[] = u"Tarnwick copies";

// A copy the host left without its end (a listing cancelled by the user) ends
// after this long without a call of the host.
constexpr uint64_t kAbandonedAfterMs = 60 * 1000;

// A file restic names complete while it still runs is handed over at once
// only while the staging volume has this much room: Windows gives every file
// its full size before restic writes it, so a write that failed for want of
// space leaves a file of the right size, and restic's error for it may come
// after the file was named complete.
constexpr uint64_t kEarlyHandOverFreeBytes = 64ull << 20;
constexpr uint64_t kFreeSpaceCheckMs = 200;

constexpr DWORD kWaitStepMs = 100;
constexpr DWORD kCopyPieceBytes = 1 << 20;
constexpr DWORD kWorkerEndWaitMs = 10000;

// The \\?\ form, so that deep staged paths work beyond MAX_PATH.
std::u16string long_form(std::u16string_view path) {
  if (path.starts_with(u"\\\\?\\")) return std::u16string(path);
  if (path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\') return u"\\\\?\\UNC" + std::u16string(path.substr(1));
  if (path.size() >= 2 && path[1] == u':') return u"\\\\?\\" + std::u16string(path);
  return std::u16string(path);
}

// Deletes a folder and everything in it (read-only files too); a link is removed, never followed.
void remove_tree(const std::u16string& folder) {
  WIN32_FIND_DATAW found;
  std::u16string pattern = folder + u"\\*";
  UniqueFindHandle find(FindFirstFileW(as_wide(pattern.c_str()), &found));
  if (find) {
    do {
      std::u16string_view name(as_u16(found.cFileName));
      if (name == u"." || name == u"..") continue;
      std::u16string path = folder + u"\\" + std::u16string(name);
      SetFileAttributesW(as_wide(path.c_str()), FILE_ATTRIBUTE_NORMAL);
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        remove_tree(path);
      else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        RemoveDirectoryW(as_wide(path.c_str()));
      else
        DeleteFileW(as_wide(path.c_str()));
    } while (FindNextFileW(find.get(), &found));
  }
  find.reset();
  SetFileAttributesW(as_wide(folder.c_str()), FILE_ATTRIBUTE_NORMAL);
  RemoveDirectoryW(as_wide(folder.c_str()));
}

std::atomic<unsigned> staging_counter{0};

// When the process started (0: it does not run, or cannot be asked).
uint64_t process_start_time(DWORD process) {
  UniqueKernelHandle handle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process));
  FILETIME created, exited, kernel, user;
  DWORD code = 0;
  if (!handle || !GetExitCodeProcess(handle.get(), &code) || code != STILL_ACTIVE ||
      !GetProcessTimes(handle.get(), &created, &exited, &kernel, &user))
    return 0;
  return (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// "~twcopy-<process>-<its start time>-<n>", unique in this process.
std::u16string staging_name() {
  char16_t name[64];
  DWORD process = GetCurrentProcessId();
  format_to(name, 64, u"%ls%lx-%llx-%x", kStagingPrefix, process,
            static_cast<unsigned long long>(process_start_time(process)), staging_counter.fetch_add(1) + 1);
  return name;
}

std::u16string staging_parent() {
  wchar_t temp[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  if (length == 0 || length > MAX_PATH) return {};
  return std::u16string(as_u16(temp), length) + kStagingFolder;
}

// One restore of a folder the copy lists: restic runs on a worker of the
// thread pool while the host thread takes the files it names complete.
struct RestoreJob {
  // Fixed when it starts.
  Repository repository;
  std::u16string restic_path;
  std::string snapshot_id;
  std::u16string host_folder;      // the restored folder's host path, without trailing backslashes
  std::u16string snapshot_folder;  // the same folder in the snapshot, host form
  std::u16string staging;          // long form
  uint64_t generation = 0;
  UniqueKernelHandle worker_done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};

  size_t outstanding = 0;  // files listed below the folder and not asked for yet (under the batch's lock)
  std::atomic<bool> stop{false};  // the copy ended: restic ends, the staging folder goes
  std::atomic<uint64_t> last_host_call{GetTickCount64()};

  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
  // Under the lock:
  std::unordered_set<std::string> complete;  // items restic named complete, not taken yet
  std::unordered_set<std::string> failed;    // items named in restic's errors
  bool finished = false;
  bool trusted = false;  // restic reached its end, and every error it wrote was read
  ResticStatus status = ResticStatus::ok;
  char16_t message[kMessageCapacity] = {};
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;
  unsigned host_calls = 0;   // host threads taking files from the staging folder
  bool staging_gone = false;
  bool across_volumes = false;  // the targets lie on another volume: files are copied over
  bool room_for_early = true;
  uint64_t room_checked_at = 0;

  RestoreJob() = default;
  RestoreJob(const RestoreJob&) = delete;
  RestoreJob& operator=(const RestoreJob&) = delete;
  ~RestoreJob() {
    if (!staging_gone && !staging.empty()) remove_tree(staging);
  }

  [[nodiscard]] bool idle() const {
    return host_calls == 0 && GetTickCount64() - last_host_call.load() >= kAbandonedAfterMs;
  }
};

struct CopyBatch {
  DWORD thread = 0;
  std::u16string remote_dir;  // without trailing backslashes
  std::unordered_map<std::u16string, uint64_t> listed;  // remote names of the files listed, with their sizes
  std::vector<std::shared_ptr<RestoreJob>> jobs;
  std::optional<Settings> settings;  // read at its first request
  SRWLOCK busy = SRWLOCK_INIT;  // held by the owning thread while it works, tried by others
};

struct Registry {
  SRWLOCK lock = SRWLOCK_INIT;
  std::vector<std::shared_ptr<CopyBatch>> batches;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

std::shared_ptr<CopyBatch> thread_batch() {
  Registry& r = registry();
  DWORD thread = GetCurrentThreadId();
  SharedLock guard(r.lock);
  for (const auto& batch : r.batches)
    if (batch->thread == thread) return batch;
  return nullptr;
}

[[nodiscard]] bool below(std::u16string_view folder, std::u16string_view path) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == u'\\';
}

// Stops the restores and waits a while for their workers, which remove the staging folders.
void end_jobs(std::vector<std::shared_ptr<RestoreJob>>& jobs) {
  for (const auto& job : jobs) {
    job->stop = true;
    WakeAllConditionVariable(&job->changed);
  }
  for (const auto& job : jobs) WaitForSingleObject(job->worker_done.get(), kWorkerEndWaitMs);
  jobs.clear();
}

void end_batch(const std::shared_ptr<CopyBatch>& batch) {
  {
    Registry& r = registry();
    ExclusiveLock guard(r.lock);
    std::erase(r.batches, batch);
  }
  ExclusiveLock guard(batch->busy);
  end_jobs(batch->jobs);
}

// ---- the worker

struct JobPoll {
  RestoreJob* job;
  RestoreProgress* progress;
  size_t taken = 0;            // items restic named complete, passed on to the job (and out of progress)
  uint64_t last_change = 0;    // restic's silence ends it at the time limit
  uint64_t last_done = 0;
  bool timed_out = false;
};

// Passes on at once what restic named complete: the host may be waiting for it.
void pass_on_progress(void* context) {
  auto& poll = *static_cast<JobPoll*>(context);
  RestoreJob& job = *poll.job;
  RestoreProgress& progress = *poll.progress;
  if (progress.restored.empty() && progress.bytes_done == poll.last_done) return;
  poll.last_change = GetTickCount64();
  poll.last_done = progress.bytes_done;
  poll.taken += progress.restored.size();
  ExclusiveLock guard(job.lock);
  for (std::string& item : progress.restored) job.complete.insert(std::move(item));
  progress.restored.clear();
  job.bytes_done = progress.bytes_done;
  job.bytes_total = progress.bytes_total;
  WakeAllConditionVariable(&job.changed);
}

// 1 ends restic.
int poll_job(void* context) {
  auto& poll = *static_cast<JobPoll*>(context);
  RestoreJob& job = *poll.job;
  pass_on_progress(context);
  uint64_t now = GetTickCount64();
  if (now - poll.last_change >= kResticTimeLimitMs) {
    poll.timed_out = true;
    return 1;
  }
  bool idle;
  {
    SharedLock guard(job.lock);
    idle = job.idle();
  }
  return job.stop || idle || current_generation() != job.generation;
}

void run_job(RestoreJob& job) {
  uint64_t started = GetTickCount64();
  RestoreProgress progress;
  JobPoll poll{&job, &progress, 0, started, 0, false};
  char16_t message[kMessageCapacity] = {};
  ResticStatus status = ResticStatus::cancelled;
  {
    SecretBuffer<char16_t, kCredentialUnits> credentials;
    if (recall_remembered_credentials(job.repository.alias.c_str(), credentials.data())) {
      RepositoryAccess access = make_repository_access(job.repository, credentials.data());
      RunControl control;
      control.time_limit_ms = 0;  // restic's silence is what counts (see poll_job)
      control.cancel_poll = poll_job;
      control.cancel_context = &poll;
      std::u16string root = job.snapshot_folder.empty() ? u"\\" : job.snapshot_folder;
      RestoreRequest request{job.restic_path.c_str(), &access, job.snapshot_id.c_str(), root.c_str(),
                             job.staging.c_str(), nullptr, pass_on_progress, &poll};
      status = restore_files(request, control, &progress, message, kMessageCapacity);
    }
  }
  if (status == ResticStatus::cancelled && poll.timed_out) status = ResticStatus::timeout;
  pass_on_progress(&poll);  // the last lines
  // restic's exit code is 1 when it could not set the metadata of files already handed over.
  bool trusted = (status == ResticStatus::ok || (status == ResticStatus::restic_failed && progress.summary)) &&
                 !progress.errors_cut;
  {
    ExclusiveLock guard(job.lock);
    job.finished = true;
    job.trusted = trusted;
    job.status = status;
    copy_truncated(job.message, kMessageCapacity, message);
    for (const std::string& item : progress.failed) job.failed.insert(item);
    WakeAllConditionVariable(&job.changed);
  }
  log_line(u"Copy: restic restored %u items of %ls in %.1f s%ls", static_cast<unsigned>(poll.taken),
           job.host_folder.c_str(), static_cast<double>(GetTickCount64() - started) / 1000.0,
           trusted ? u"" : u", not to its end");
  if (!trusted && !progress.first_error.empty())
    log_line(u"Copy: restic restore failed: %hs", progress.first_error.c_str());
}

// The staging folder stays while the copy goes on; it goes when the copy
// ends or the host left it without a call for a while.
void linger_and_clear(RestoreJob& job) {
  bool remove;
  {
    ExclusiveLock guard(job.lock);
    while (!job.stop && !job.staging_gone && !job.idle())
      SleepConditionVariableSRW(&job.changed, &job.lock, 1000, 0);
    remove = !job.staging_gone && job.host_calls == 0;
    if (remove) job.staging_gone = true;
  }
  if (remove) remove_tree(job.staging);
}

void CALLBACK restore_work(PTP_CALLBACK_INSTANCE instance, void* context) {
  std::unique_ptr<std::shared_ptr<RestoreJob>> owner(static_cast<std::shared_ptr<RestoreJob>*>(context));
  std::shared_ptr<RestoreJob> job = std::move(*owner);
  owner.reset();
  try {
    run_job(*job);
  } catch (...) {  // out of memory: the job ends as failed
    ExclusiveLock guard(job->lock);
    job->finished = true;
    job->status = ResticStatus::out_of_memory;
    WakeAllConditionVariable(&job->changed);
  }
  linger_and_clear(*job);
  SetEvent(job->worker_done.get());
  job.reset();
  release_library_when_callback_returns(instance);
}

[[nodiscard]] std::unique_ptr<RestoreJob> make_job(const OperationContext& context, std::u16string host_folder,
                                                   const char* snapshot_id, std::u16string snapshot_folder) {
  auto job = std::make_unique<RestoreJob>();
  if (!job->worker_done) return nullptr;
  std::u16string parent = staging_parent();
  if (parent.empty()) return nullptr;
  CreateDirectoryW(as_wide(parent.c_str()), nullptr);
  std::u16string folder = long_form(parent + u"\\" + staging_name() + u".tmp");
  if (!CreateDirectoryW(as_wide(folder.c_str()), nullptr)) return nullptr;
  SetFileAttributesW(as_wide(folder.c_str()), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  job->staging = std::move(folder);
  job->repository = *context.repository;
  job->restic_path = context.settings->restic_exe;
  job->snapshot_id = snapshot_id;
  job->host_folder = std::move(host_folder);
  job->snapshot_folder = std::move(snapshot_folder);
  job->generation = context.generation;
  return job;
}

// The host is at work in this copy: its restores are not abandoned (under the batch's lock).
void touch_jobs(const CopyBatch& batch) {
  for (const auto& job : batch.jobs) job->last_host_call = GetTickCount64();
}

// The restore of this copy whose folder holds `folder` (restores never overlap), or null.
[[nodiscard]] RestoreJob* covering_job(const CopyBatch& batch, std::u16string_view folder) {
  for (const auto& job : batch.jobs)
    if (job->host_folder == folder || below(job->host_folder, folder)) return job.get();
  return nullptr;
}

// The folder a restore covers, in the host's tree and in the snapshot: the
// one the host copies (right below the operation's folder) that holds
// `folder`, or `folder` itself where the two trees do not match.
void restored_top(const CopyBatch& batch, std::u16string_view folder, std::u16string_view snapshot_folder,
                  std::u16string* host_top, std::u16string* snapshot_top) {
  std::u16string_view rest = folder.substr(batch.remote_dir.size() + 1);
  size_t top_length = batch.remote_dir.size() + 1 + std::min(rest.find(u'\\'), rest.size());
  std::u16string_view deeper = folder.substr(top_length);  // "\b\c" below the top
  if (snapshot_folder.size() >= deeper.size() && snapshot_folder.ends_with(deeper)) {
    *host_top = folder.substr(0, top_length);
    *snapshot_top = snapshot_folder.substr(0, snapshot_folder.size() - deeper.size());
  } else {
    *host_top = folder;
    *snapshot_top = snapshot_folder;
  }
}

// Starts the restore of the copied folder that holds `folder` unless one of this copy covers it (under the
// batch's lock).
void start_job(CopyBatch& batch, const OperationContext& context, std::u16string_view folder,
               const char* snapshot_id, std::u16string_view snapshot_folder) {
  if (!context.from_cache || !below(batch.remote_dir, folder)) return;  // the worker recalls remembered credentials
  touch_jobs(batch);
  if (covering_job(batch, folder)) return;
  std::u16string host_top, snapshot_top;
  restored_top(batch, folder, snapshot_folder, &host_top, &snapshot_top);
  std::shared_ptr<RestoreJob> job = make_job(context, host_top, snapshot_id, snapshot_top);
  if (!job) {
    log_line(u"Copy: no staging folder could be made in %ls; files are copied one by one", staging_parent().c_str());
    return;
  }
  for (const auto& [remote, size] : batch.listed)
    if (below(job->host_folder, remote)) ++job->outstanding;
  auto worker_owner = std::make_unique<std::shared_ptr<RestoreJob>>(job);
  if (!submit_work(restore_work, worker_owner.get())) return;  // the job goes, and its folder with it
  worker_owner.release();
  batch.jobs.push_back(std::move(job));
  log_line(u"Copy: restic restores %ls in the background", host_top.c_str());
}

// ---- a large file copied alone

// A staging folder beside a target, with its record; both go with it.
struct StagingBeside {
  std::u16string folder;  // long form
  std::u16string record;

  StagingBeside() = default;
  StagingBeside(const StagingBeside&) = delete;
  StagingBeside& operator=(const StagingBeside&) = delete;
  ~StagingBeside() {
    if (!folder.empty()) remove_tree(folder);
    if (!record.empty()) DeleteFileW(as_wide(record.c_str()));
  }
};

[[nodiscard]] bool write_record(const std::u16string& path, const std::u16string& folder) {
  UniqueFileHandle file(CreateFileW(as_wide(path.c_str()), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  auto bytes = static_cast<DWORD>(folder.size() * sizeof(char16_t));
  DWORD written = 0;
  return file && WriteFile(file.get(), folder.data(), bytes, &written, nullptr) && written == bytes;
}

// Makes the hidden staging folder in `target_folder`, its record first.
[[nodiscard]] bool make_staging_beside(std::u16string_view target_folder, StagingBeside& staging) {
  std::u16string parent = staging_parent();
  if (parent.empty()) return false;
  CreateDirectoryW(as_wide(parent.c_str()), nullptr);
  std::u16string name = staging_name();
  std::u16string folder = long_form(std::u16string(target_folder) + u"\\" + name);
  staging.record = parent + u"\\" + name + u".txt";
  if (!write_record(staging.record, folder)) {
    staging.record.clear();
    return false;
  }
  if (!CreateDirectoryW(as_wide(folder.c_str()), nullptr)) return false;
  SetFileAttributesW(as_wide(folder.c_str()), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  staging.folder = std::move(folder);
  return true;
}

// The restore's progress as the host's for the file; its cancel; restic's silence ends it at the time limit.
struct SinglePoll {
  const RestoreProgress* progress;
  const ProgressContext* file;
  uint64_t last_done = 0;
  uint64_t last_change = GetTickCount64();
  bool timed_out = false;
};

int poll_single(void* context) {
  auto& poll = *static_cast<SinglePoll*>(context);
  uint64_t now = GetTickCount64();
  if (poll.progress->bytes_done != poll.last_done) {
    poll.last_done = poll.progress->bytes_done;
    poll.last_change = now;
  }
  if (now - poll.last_change >= kResticTimeLimitMs) {
    poll.timed_out = true;
    return 1;
  }
  return report_copy_share(poll.file, poll.last_done,
                           poll.progress->bytes_total ? poll.progress->bytes_total : poll.file->size);
}

// ---- the host thread

// Whether a file named complete may be handed over before restic has ended (under the job's lock).
[[nodiscard]] bool room_for_early_hand_over(RestoreJob& job) {
  if (job.across_volumes) return false;  // files copied over free the staging volume again
  uint64_t now = GetTickCount64();
  if (now - job.room_checked_at >= kFreeSpaceCheckMs) {
    ULARGE_INTEGER available{};
    job.room_for_early = GetDiskFreeSpaceExW(as_wide(job.staging.c_str()), &available, nullptr, nullptr) &&
                         available.QuadPart >= kEarlyHandOverFreeBytes;
    job.room_checked_at = now;
  }
  return job.room_for_early;
}

// Whether the staged item can be handed over now (under the job's lock).
[[nodiscard]] bool ready(RestoreJob& job, const std::string& item) {
  if (!job.complete.contains(item)) return false;
  if (job.finished && job.trusted) return !job.failed.contains(item);
  return room_for_early_hand_over(job);
}

// Copies the staged file's bytes into the target's temporary file (the target lies on another volume).
[[nodiscard]] bool copy_over(TargetFile& target, const std::u16string& staged) {
  UniqueFileHandle source(CreateFileW(as_wide(staged.c_str()), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  HANDLE out = open_temporary(target);
  if (!source || out == INVALID_HANDLE_VALUE) return false;
  std::unique_ptr<char[]> buffer(new char[kCopyPieceBytes]);
  for (;;) {
    DWORD read = 0, written = 0;
    if (!ReadFile(source.get(), buffer.get(), kCopyPieceBytes, &read, nullptr)) return false;
    if (read == 0) return true;
    if (!WriteFile(out, buffer.get(), read, &written, nullptr) || written != read) return false;
  }
}

// Moves (or copies) the staged file onto its target.
[[nodiscard]] bool hand_over(RestoreJob& job, const std::u16string& staged, uint64_t size, const BatchFile& file) {
  bool across;
  {
    SharedLock guard(job.lock);
    across = job.across_volumes;
  }
  if (!across && !file.overwrite) {
    // restic may still be setting the file's metadata: the file is taken once it lets go of it.
    unsigned long error = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (move_onto_target(staged.c_str(), file.local_name, size, file.remote_time, &error)) return true;
      if (error != 0 || GetLastError() != ERROR_SHARING_VIOLATION) break;
      Sleep(25);
    }
    if (error != ERROR_NOT_SAME_DEVICE) {
      log_line(u"Copy %ls: the restored file is not as listed or cannot be moved; restic dump fetches it",
               file.remote_name);
      return false;
    }
    ExclusiveLock guard(job.lock);
    job.across_volumes = across = true;  // the targets lie on another volume: this one and the next are copied over
  }
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(as_wide(staged.c_str()), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      ((uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow) != size) {
    log_line(u"Copy %ls: the restored file is not as listed; restic dump fetches it", file.remote_name);
    return false;
  }
  TargetFile target;
  prepare_target(target, file.local_name, file.overwrite);
  if (across) return copy_over(target, staged) && finish_target(target, file.remote_time) == ResticStatus::ok;
  return adopt_temporary(target, staged.c_str()) && finish_target(target, file.remote_time) == ResticStatus::ok;
}

// The host's progress for the file while restic writes; 1 when the user cancelled.
[[nodiscard]] int report_progress(RestoreJob& job, const BatchFile& file) {
  uint64_t done, total;
  {
    SharedLock guard(job.lock);
    done = job.bytes_done;
    total = job.bytes_total;
  }
  return report_copy_share(file.progress, done, total);
}

// What a restore that ended without the file says of it.
[[nodiscard]] BatchAnswer answer_failed_restore(const RestoreJob& job, const OperationContext& context,
                                                ResticStatus* status) {
  if (job.trusted || !fails_alone_too(job.status)) return BatchAnswer::fetch_alone;
  *status = job.status;
  copy_truncated(context.message, context.message_capacity, job.message);
  return BatchAnswer::answered;
}

[[nodiscard]] BatchAnswer take_from_job(RestoreJob& job, const OperationContext& context, const BatchFile& file,
                                        uint64_t size, ResticStatus* status) {
  char item[kResticPathCapacity];
  std::u16string relative(file.remote_name + job.host_folder.size());
  if (!to_restic_path(relative.c_str(), item)) return BatchAnswer::fetch_alone;
  std::string key(item);
  {
    ExclusiveLock guard(job.lock);
    for (;;) {
      if (job.staging_gone || job.stop) return BatchAnswer::fetch_alone;
      if (ready(job, key)) break;
      if (job.finished) return answer_failed_restore(job, context, status);
      SleepConditionVariableSRW(&job.changed, &job.lock, kWaitStepMs, 0);
      job.last_host_call = GetTickCount64();
      if (ready(job, key) || job.finished) continue;
      ReleaseSRWLockExclusive(&job.lock);
      int cancelled = report_progress(job, file);
      AcquireSRWLockExclusive(&job.lock);
      if (cancelled) {
        job.stop = true;
        *status = ResticStatus::cancelled;
        return BatchAnswer::answered;
      }
    }
    job.complete.erase(key);
    ++job.host_calls;
  }
  bool handed = hand_over(job, job.staging + relative, size, file);
  {
    ExclusiveLock guard(job.lock);
    --job.host_calls;
    job.last_host_call = GetTickCount64();
    WakeAllConditionVariable(&job.changed);
  }
  if (!handed) return BatchAnswer::fetch_alone;
  *status = ResticStatus::ok;
  return BatchAnswer::answered;
}

}  // namespace

void copy_status(const char16_t* remote_dir, int start_end, int operation) noexcept {
  if (operation != kStatusOpGetSingle && operation != kStatusOpGetMulti && operation != kStatusOpGetMultiThread)
    return;
  try {
    if (std::shared_ptr<CopyBatch> previous = thread_batch()) end_batch(previous);
    if (start_end != kStatusStart || !remote_dir) return;
    auto batch = std::make_shared<CopyBatch>();
    batch->thread = GetCurrentThreadId();
    batch->remote_dir = std::u16string(without_trailing_backslashes(remote_dir));
    Registry& r = registry();
    ExclusiveLock guard(r.lock);
    r.batches.push_back(std::move(batch));
  } catch (const std::bad_alloc&) {
  }
}

bool apply_copy_settings(Settings& settings) noexcept {
  try {
    std::shared_ptr<CopyBatch> batch = thread_batch();
    if (!batch) return apply_settings(settings);
    ExclusiveLock guard(batch->busy);
    if (batch->settings) {
      settings = *batch->settings;
      return true;
    }
    if (!apply_settings(settings)) return false;
    batch->settings = settings;
    return true;
  } catch (const std::bad_alloc&) {
    return apply_settings(settings);
  }
}

bool is_below_copied_folder(const char16_t* host_path) noexcept {
  try {
    std::shared_ptr<CopyBatch> batch = thread_batch();
    return batch && host_path && below(batch->remote_dir, without_trailing_backslashes(host_path));
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void start_folder_restore(const OperationContext& context, const char16_t* host_path, const char* snapshot_id,
                          const std::u16string& snapshot_folder) noexcept {
  try {
    if (std::shared_ptr<CopyBatch> batch = thread_batch()) {
      ExclusiveLock guard(batch->busy);
      start_job(*batch, context, without_trailing_backslashes(host_path), snapshot_id,
                without_trailing_backslashes(snapshot_folder));
    }
  } catch (const std::bad_alloc&) {
  }
}

void keep_copy_alive() noexcept {
  if (std::shared_ptr<CopyBatch> batch = thread_batch()) {
    ExclusiveLock guard(batch->busy);
    touch_jobs(*batch);
  }
}

void note_listed_folder(const char16_t* host_path, const char16_t* alias, const char* snapshot_id,
                        const std::vector<FindData>& records) noexcept {
  try {
    std::shared_ptr<CopyBatch> batch = thread_batch();
    if (!batch) return;
    std::u16string folder(without_trailing_backslashes(host_path));
    if (!below(batch->remote_dir, folder)) return;
    ExclusiveLock guard(batch->busy);
    touch_jobs(*batch);
    RestoreJob* covering = covering_job(*batch, folder);
    // A listing of another snapshot or repository under the same name: the restore is not of these files.
    if (covering && (covering->repository.alias != alias || covering->snapshot_id != snapshot_id)) return;
    for (const FindData& record : records) {
      if (record.attributes & kAttributeDirectory) continue;
      auto [entry, added] = batch->listed.insert_or_assign(folder + u"\\" + record.file_name,
                                                           (uint64_t{record.size_high} << 32) | record.size_low);
      if (added && covering) ++covering->outstanding;
    }
  } catch (const std::bad_alloc&) {
  }
}

BatchAnswer copy_from_batch(const OperationContext& context, const BatchFile& file, ResticStatus* status) noexcept {
  try {
    std::shared_ptr<CopyBatch> batch = thread_batch();
    if (!batch) return BatchAnswer::not_listed;
    ExclusiveLock guard(batch->busy);
    auto found = batch->listed.find(file.remote_name);
    if (found == batch->listed.end()) return BatchAnswer::not_listed;
    std::u16string_view remote(file.remote_name);
    std::u16string_view in_snapshot(file.snapshot_path);
    start_job(*batch, context, remote.substr(0, remote.find_last_of(u'\\')), file.snapshot_id,
              in_snapshot.substr(0, in_snapshot.find_last_of(u'\\')));
    uint64_t size = found->second;
    batch->listed.erase(found);  // asked once: a second request fetches it alone
    auto covering = std::find_if(batch->jobs.begin(), batch->jobs.end(),
                                 [&](const auto& job) { return below(job->host_folder, remote); });
    if (covering == batch->jobs.end()) return BatchAnswer::fetch_alone;
    std::shared_ptr<RestoreJob> job = *covering;
    // Staged files are handed over only under the credentials restic accepted for them, and not
    // after a forget: a password typed now is checked by a restic run.
    BatchAnswer answer = BatchAnswer::fetch_alone;
    if (job->repository.alias == context.repository->alias && job->snapshot_id == file.snapshot_id &&
        context.from_cache && job->generation == context.generation)
      answer = take_from_job(*job, context, file, size, status);
    if (job->outstanding > 0) --job->outstanding;
    if (job->outstanding == 0) {  // the host asked for every file of the folder: restic and its files go now
      std::vector<std::shared_ptr<RestoreJob>> done{job};
      std::erase(batch->jobs, job);
      end_jobs(done);
    }
    return answer;
  } catch (const std::bad_alloc&) {
    return BatchAnswer::fetch_alone;
  }
}

ResticStatus restore_single_file(const OperationContext& context, const char* snapshot_id,
                                 const char16_t* snapshot_path, const BatchFile& file, bool* is_folder) noexcept {
  try {
    std::u16string_view inside(snapshot_path);
    size_t slash = inside.find_last_of(u'\\');
    std::u16string_view local(file.local_name);
    size_t local_slash = local.find_last_of(u"\\/");
    if (slash == std::u16string_view::npos || local_slash == std::u16string_view::npos) return ResticStatus::invalid_argument;
    std::u16string parent(inside.substr(0, slash));
    std::u16string name(inside.substr(slash));  // "\\name"
    char item[kResticPathCapacity];
    if (!to_restic_path(name.c_str(), item)) return ResticStatus::invalid_argument;
    std::string pattern = restore_include_pattern(item);

    StagingBeside staging;
    if (!make_staging_beside(local.substr(0, local_slash), staging)) return ResticStatus::local_write_failed;
    RestoreProgress progress;
    SinglePoll poll{&progress, file.progress};
    RunControl control = *context.run_control;
    control.time_limit_ms = 0;  // restic's silence is what counts (see poll_single)
    control.cancel_poll = poll_single;
    control.cancel_context = &poll;
    std::u16string root = parent.empty() ? u"\\" : parent;
    RestoreRequest request{context.settings->restic_exe.c_str(), context.access, snapshot_id, root.c_str(),
                           staging.folder.c_str(), pattern.c_str()};
    ResticStatus status = restore_files(request, control, &progress, context.message, context.message_capacity);
    if (status == ResticStatus::cancelled && poll.timed_out) status = ResticStatus::timeout;
    if (status != ResticStatus::ok) return status;  // a file restic did not finish is never taken

    std::u16string staged = staging.folder + name;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(as_wide(staged.c_str()), GetFileExInfoStandard, &data)) return ResticStatus::path_not_found;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      *is_folder = true;
      return ResticStatus::path_not_found;
    }
    uint64_t size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    unsigned long error = 0;
    if (!file.overwrite) return move_onto_target(staged.c_str(), file.local_name, size, file.remote_time, &error)
                                    ? ResticStatus::ok
                                    : ResticStatus::local_write_failed;
    TargetFile target;
    prepare_target(target, file.local_name, true);
    if (!adopt_temporary(target, staged.c_str())) return ResticStatus::local_write_failed;
    return finish_target(target, file.remote_time);
  } catch (const std::bad_alloc&) {
    return ResticStatus::out_of_memory;
  }
}

bool fails_alone_too(ResticStatus status) noexcept {
  switch (status) {
    case ResticStatus::wrong_password:
    case ResticStatus::credentials_refused:
    case ResticStatus::repository_not_found:
    case ResticStatus::repository_locked:
    case ResticStatus::timeout:
    case ResticStatus::start_failed: return true;
    default: return false;
  }
}

void end_thread_copy() noexcept {
  if (std::shared_ptr<CopyBatch> batch = thread_batch()) end_batch(batch);
}

void end_all_copies() noexcept {
  std::vector<std::shared_ptr<CopyBatch>> batches;
  {
    Registry& r = registry();
    ExclusiveLock guard(r.lock);
    batches.swap(r.batches);
  }
  for (const auto& batch : batches) {
    if (TryAcquireSRWLockExclusive(&batch->busy)) {
      end_jobs(batch->jobs);
      ReleaseSRWLockExclusive(&batch->busy);
    } else {
      for (const auto& job : batch->jobs) {
        job->stop = true;
        WakeAllConditionVariable(&job->changed);
      }
    }
  }
}

namespace {

// Removes the staging folder beside a target that the record names (only ever a folder of ours).
void remove_recorded_staging(const std::u16string& record, unsigned long process) {
  UniqueFileHandle file(CreateFileW(as_wide(record.c_str()), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                    nullptr));
  char16_t folder[4096];
  DWORD read = 0;
  if (!file || !ReadFile(file.get(), folder, sizeof folder - sizeof(char16_t), &read, nullptr)) return;
  std::u16string staged(folder, read / sizeof(char16_t));
  size_t slash = staged.find_last_of(u'\\');
  if (slash == std::u16string::npos || !std::u16string_view(staged).substr(slash + 1).starts_with(kStagingPrefix))
    return;
  log_line(u"Copy: a staging folder left by process %lu is removed: %ls", process, staged.c_str());
  remove_tree(staged);
}

}  // namespace

void sweep_staging_leftovers() noexcept {
  try {
    std::u16string parent = staging_parent();
    if (parent.empty()) return;
    WIN32_FIND_DATAW found;
    std::u16string pattern = parent + u"\\" + kStagingPrefix + u"*";
    UniqueFindHandle find(FindFirstFileW(as_wide(pattern.c_str()), &found));
    if (!find) return;
    do {
      wchar_t* end = nullptr;
      unsigned long process = std::wcstoul(found.cFileName + std::size(kStagingPrefix) - 1, &end, 16);
      unsigned long long started = *end == L'-' ? std::wcstoull(end + 1, nullptr, 16) : 0;
      if (started != 0 && started == process_start_time(process)) continue;  // its process still runs
      std::u16string path = long_form(parent + u"\\" + as_u16(found.cFileName));
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        log_line(u"Copy: a staging folder left by process %lu is removed: %ls", process, path.c_str());
        remove_tree(path);
        continue;
      }
      if (std::u16string_view(as_u16(found.cFileName)).ends_with(u".txt")) remove_recorded_staging(path, process);
      DeleteFileW(as_wide(path.c_str()));
    } while (FindNextFileW(find.get(), &found));
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace tarnwick
