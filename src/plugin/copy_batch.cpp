#include "plugin/copy_batch.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "plugin/wfx_interface.h"
#include "restic/restic_path.h"
#include "restic/restore.h"
#include "restic/target_file.h"
#include "support/log.h"
#include "support/path_syntax.h"
#include "support/text.h"
#include "support/win_util.h"

namespace tarnwick {
namespace {

// Staging folders are named "~twcopy-<process>-<thread>-<n>.tmp"; a record of
// the same name (".txt", holding the folder's path) in the records folder
// below the system's temporary folder lets a later load remove what a killed
// host left.
constexpr char16_t kStagingPrefix[] = u"~twcopy-";
constexpr char16_t kRecordsFolder[] = u"Tarnwick copies";

struct ListedFile {
  std::u16string alias;
  std::string snapshot_id;
  std::u16string folder;  // in the snapshot, host form, "" at its top
  std::u16string name;
  uint64_t size = 0;
  bool asked = false;  // the host asked for it once; never staged again
};

// One restore's folder and what it holds.
struct Staging {
  std::u16string folder;   // long form
  std::u16string record;   // the record file
  std::u16string include;  // the include-pattern file, while restic runs
  std::string snapshot_id;
  std::u16string alias;
  std::u16string root;  // the folder in the snapshot that the staging folder stands for
  uint64_t generation = 0;
  std::unordered_set<std::u16string> ready;  // remote names whose staged file is complete

  Staging() = default;
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging();
};

struct CopyBatch {
  DWORD thread = 0;
  std::u16string remote_dir;  // without trailing backslashes
  std::unordered_map<std::u16string, ListedFile> files;  // by remote name
  std::unique_ptr<Staging> staging;
  bool fetch_alone = false;  // a restore failed: the rest is copied file by file
  SRWLOCK busy = SRWLOCK_INIT;  // held by the owning thread while it works, tried by others
  std::atomic<bool> abandoned{false};
};

struct Registry {
  SRWLOCK lock = SRWLOCK_INIT;
  std::vector<std::shared_ptr<CopyBatch>> batches;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

std::atomic<unsigned> staging_counter{0};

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

Staging::~Staging() {
  if (!include.empty()) DeleteFileW(as_wide(include.c_str()));
  if (!folder.empty()) remove_tree(folder);
  if (!record.empty()) DeleteFileW(as_wide(record.c_str()));
}

std::u16string records_folder() {
  wchar_t temp[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  if (length == 0 || length > MAX_PATH) return {};
  return std::u16string(as_u16(temp), length) + kRecordsFolder;
}

std::shared_ptr<CopyBatch> thread_batch() {
  Registry& r = registry();
  DWORD thread = GetCurrentThreadId();
  SharedLock guard(r.lock);
  for (const auto& batch : r.batches)
    if (batch->thread == thread) return batch;
  return nullptr;
}

// Takes the batch out of the registry; its staging goes now, or when its thread lets go of it.
void end_batch(const std::shared_ptr<CopyBatch>& batch, bool wait) {
  {
    Registry& r = registry();
    ExclusiveLock guard(r.lock);
    std::erase(r.batches, batch);
  }
  batch->abandoned = true;
  if (wait) {
    AcquireSRWLockExclusive(&batch->busy);
  } else if (!TryAcquireSRWLockExclusive(&batch->busy)) {
    return;  // its thread is in copy_from_batch and removes the staging on its way out
  }
  batch->staging.reset();
  ReleaseSRWLockExclusive(&batch->busy);
}

// The longest folder both paths (host form, in a snapshot) lie in.
std::u16string common_folder(std::u16string_view a, std::u16string_view b) {
  size_t last = 0;
  for (size_t n = 0; n < a.size() && n < b.size() && a[n] == b[n];) {
    ++n;
    if ((n == a.size() || a[n] == u'\\') && (n == b.size() || b[n] == u'\\')) last = n;
  }
  return std::u16string(a.substr(0, last));
}

// The file's path below the staging root: "\folder\name".
std::u16string relative_path(const ListedFile& file, const std::u16string& root) {
  return file.folder.substr(root.size()) + u"\\" + file.name;
}

[[nodiscard]] bool write_whole_file(const std::u16string& path, const std::string& bytes) {
  UniqueFileHandle file(CreateFileW(as_wide(path.c_str()), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  DWORD written = 0;
  return WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

// The folder the staging folder goes in: the target of the copied folder
// (the local name without the part below the operation's folder), so that
// every file of the operation lands on the same volume.
std::u16string staging_parent(const CopyBatch& batch, std::u16string_view remote_name, std::u16string_view local) {
  std::u16string_view below = remote_name.substr(batch.remote_dir.size());
  if (local.size() > below.size() && iequals(local.substr(local.size() - below.size()), below))
    return std::u16string(local.substr(0, local.size() - below.size()));
  size_t slash = local.find_last_of(u"\\/");
  return std::u16string(local.substr(0, slash == std::u16string_view::npos ? 0 : slash));
}

// Creates the staging folder (and its record first) for `remote_name`'s copy.
[[nodiscard]] std::unique_ptr<Staging> make_staging(const CopyBatch& batch, const BatchFile& file) {
  auto staging = std::make_unique<Staging>();
  std::u16string records = records_folder();
  if (records.empty()) return nullptr;
  CreateDirectoryW(as_wide(records.c_str()), nullptr);
  char16_t name[64];
  format_to(name, 64, u"%ls%lx-%lx-%x", kStagingPrefix, GetCurrentProcessId(), GetCurrentThreadId(),
            staging_counter.fetch_add(1) + 1);
  std::u16string folder = long_form(staging_parent(batch, file.remote_name, file.local_name) + u"\\" + name + u".tmp");
  std::string record_bytes(reinterpret_cast<const char*>(folder.data()), folder.size() * sizeof(char16_t));
  staging->record = records + u"\\" + name + u".txt";
  if (!write_whole_file(staging->record, record_bytes)) {
    staging->record.clear();
    return nullptr;
  }
  if (!CreateDirectoryW(as_wide(folder.c_str()), nullptr)) return nullptr;
  staging->folder = folder;
  SetFileAttributesW(as_wide(folder.c_str()), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  staging->include = records + u"\\" + name + u".include";
  return staging;
}

// Progress of the restore, reported for the file the host asked for, and its cancel.
struct RestorePoll {
  const RestoreProgress* progress = nullptr;
  uint64_t total = 0;
  const ProgressContext* file = nullptr;
  uint64_t last_done = 0;
  size_t last_count = 0;
  uint64_t last_change = 0;
  bool timed_out = false;
};

int poll_restore(void* context) {
  auto& poll = *static_cast<RestorePoll*>(context);
  uint64_t now = GetTickCount64();
  if (poll.progress->bytes_done != poll.last_done || poll.progress->restored.size() != poll.last_count) {
    poll.last_change = now;
    poll.last_done = poll.progress->bytes_done;
    poll.last_count = poll.progress->restored.size();
  }
  if (now - poll.last_change >= kResticTimeLimitMs) {
    poll.timed_out = true;
    return 1;
  }
  HostConnection& h = host();
  if (!h.progress) return 0;
  uint64_t percent = poll.total ? std::min<uint64_t>(99, poll.last_done * 100 / poll.total) : 0;
  return h.progress(h.plugin_number, const_cast<wchar_t*>(as_wide(poll.file->source)),
                    const_cast<wchar_t*>(as_wide(poll.file->target ? poll.file->target : u"")),
                    static_cast<int>(percent)) != 0;
}

// Runs the restore of every listed file of the asked one's snapshot not asked for yet.
[[nodiscard]] ResticStatus fill_staging(const OperationContext& context, CopyBatch& batch, const ListedFile& asked,
                                        const BatchFile& file, Staging& staging) {
  std::vector<std::pair<const std::u16string*, const ListedFile*>> chosen;
  for (const auto& [remote, listed] : batch.files)
    if (!listed.asked && listed.alias == asked.alias && listed.snapshot_id == asked.snapshot_id)
      chosen.emplace_back(&remote, &listed);
  std::u16string root = asked.folder;
  uint64_t total = 0;
  for (const auto& entry : chosen) {
    root = common_folder(root, entry.second->folder);
    total += entry.second->size;
  }
  // restic names each restored item by its path below the root, as the patterns do.
  std::unordered_map<std::string, const std::u16string*> by_item;
  std::string patterns;
  for (const auto& [remote, listed] : chosen) {
    char item[kResticPathCapacity];
    if (!to_restic_path(relative_path(*listed, root).c_str(), item)) continue;
    patterns += restore_include_pattern(item);
    patterns += '\n';
    by_item.emplace(item, remote);
  }
  staging.snapshot_id = asked.snapshot_id;
  staging.alias = asked.alias;
  staging.root = root;
  staging.generation = context.generation;
  if (!write_whole_file(staging.include, patterns)) return ResticStatus::local_write_failed;

  RestoreProgress progress;
  RestorePoll poll{&progress, total, file.progress, 0, 0, GetTickCount64(), false};
  RunControl control = *context.run_control;
  control.time_limit_ms = 0;  // restic's silence is what counts (see poll_restore)
  control.cancel_poll = poll_restore;
  control.cancel_context = &poll;
  std::u16string root_path = root.empty() ? u"\\" : root;
  RestoreRequest request{context.settings->restic_exe.c_str(), context.access, asked.snapshot_id.c_str(),
                         root_path.c_str(), staging.include.c_str(), staging.folder.c_str()};
  uint64_t started = GetTickCount64();
  ResticStatus status = restore_files(request, control, &progress, context.message, context.message_capacity);
  if (status == ResticStatus::cancelled && poll.timed_out) status = ResticStatus::timeout;
  DeleteFileW(as_wide(staging.include.c_str()));
  staging.include.clear();
  // restic gives the folder it restored into the attributes the snapshot's folder had.
  SetFileAttributesW(as_wide(staging.folder.c_str()), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  // A file counts only when restic named it complete and ran to its end (exit 0, or 1 after its summary
  // with errors for other items): a restic killed half-way leaves files that look whole.
  bool trusted = status == ResticStatus::ok || (status == ResticStatus::restic_failed && progress.summary);
  if (trusted) {
    for (const std::string& item : progress.restored) {
      auto found = by_item.find(item);
      if (found != by_item.end()) staging.ready.insert(*found->second);
    }
    for (const std::string& item : progress.failed) {
      auto found = by_item.find(item);
      if (found != by_item.end()) staging.ready.erase(*found->second);
    }
  }
  host_log(false, asked.alias.c_str(), u"%u of %u files restored by restic in %.1f s",
           static_cast<unsigned>(staging.ready.size()), static_cast<unsigned>(chosen.size()),
           static_cast<double>(GetTickCount64() - started) / 1000.0);
  if (trusted) return ResticStatus::ok;
  if (!progress.first_error.empty())
    log_line(u"Copy: restic restore failed: %hs", progress.first_error.c_str());
  return status;
}

// Moves the staged copy of `remote` onto its target: false when there is none or it did not go.
[[nodiscard]] bool hand_over(Staging& staging, const ListedFile& listed, const BatchFile& file) {
  auto ready = staging.ready.find(file.remote_name);
  if (ready == staging.ready.end()) return false;
  staging.ready.erase(ready);
  std::u16string staged = staging.folder + relative_path(listed, staging.root);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(as_wide(staged.c_str()), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      ((uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow) != listed.size) {
    log_line(u"Copy %ls: the restored file is not as listed; restic dump fetches it", file.remote_name);
    return false;
  }
  TargetFile target;
  prepare_target(target, file.local_name, file.overwrite);
  if (!adopt_temporary(target, staged.c_str())) return false;
  return finish_target(target, file.remote_time) == ResticStatus::ok;
}

[[nodiscard]] bool below(const CopyBatch& batch, std::u16string_view folder) {
  return folder.size() > batch.remote_dir.size() && folder.starts_with(batch.remote_dir) &&
         folder[batch.remote_dir.size()] == u'\\';
}

}  // namespace

void copy_status(const char16_t* remote_dir, int start_end, int operation) noexcept {
  if (operation != kStatusOpGetSingle && operation != kStatusOpGetMulti && operation != kStatusOpGetMultiThread)
    return;
  try {
    if (std::shared_ptr<CopyBatch> previous = thread_batch()) end_batch(previous, true);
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

bool is_below_copied_folder(const char16_t* host_path) noexcept {
  try {
    std::shared_ptr<CopyBatch> batch = thread_batch();
    return batch && host_path && below(*batch, without_trailing_backslashes(host_path));
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void note_listed_folder(const char16_t* host_path, const char16_t* alias, const char* snapshot_id,
                        const std::u16string& snapshot_folder, const std::vector<FindData>& records) noexcept {
  try {
    std::shared_ptr<CopyBatch> batch = thread_batch();
    if (!batch) return;
    std::u16string folder(without_trailing_backslashes(host_path));
    if (!below(*batch, folder)) return;
    ExclusiveLock guard(batch->busy);
    std::u16string in_snapshot(without_trailing_backslashes(snapshot_folder));
    for (const FindData& record : records) {
      if (record.attributes & kAttributeDirectory) continue;
      ListedFile file{alias, snapshot_id, in_snapshot, record.file_name,
                      (uint64_t{record.size_high} << 32) | record.size_low};
      batch->files.insert_or_assign(folder + u"\\" + file.name, std::move(file));
    }
  } catch (const std::bad_alloc&) {
  }
}

BatchAnswer copy_from_batch(const OperationContext& context, const BatchFile& file, ResticStatus* status) noexcept {
  try {
    std::shared_ptr<CopyBatch> batch = thread_batch();
    if (!batch) return BatchAnswer::not_listed;
    AcquireSRWLockExclusive(&batch->busy);
    struct Release {
      CopyBatch& batch;
      ~Release() {
        // Ended meanwhile by another thread (initialisation): what it could not remove goes now.
        if (batch.abandoned) batch.staging.reset();
        ReleaseSRWLockExclusive(&batch.busy);
      }
    } release{*batch};
    auto found = batch->files.find(file.remote_name);
    if (found == batch->files.end() || found->second.alias != context.repository->alias ||
        found->second.snapshot_id != file.snapshot_id)
      return BatchAnswer::not_listed;
    ListedFile& listed = found->second;
    if (batch->fetch_alone || batch->abandoned) return BatchAnswer::fetch_alone;
    Staging* staging = batch->staging.get();
    // Staged files are handed over only under the credentials restic accepted for them, and not
    // after a forget: a password typed now is checked by a restic run.
    if (staging && (!context.from_cache || staging->generation != context.generation ||
                    staging->snapshot_id != listed.snapshot_id || staging->alias != listed.alias)) {
      batch->staging.reset();
      staging = nullptr;
    }
    if (!staging && !listed.asked) {
      batch->staging = make_staging(*batch, file);
      staging = batch->staging.get();
      if (!staging) {
        log_line(u"Copy %ls: no staging folder could be made beside %ls; files are copied one by one",
                 file.remote_name, file.local_name);
        batch->fetch_alone = true;
        return BatchAnswer::fetch_alone;
      }
      ResticStatus restored = fill_staging(context, *batch, listed, file, *staging);
      if (restored != ResticStatus::ok) {
        batch->staging.reset();
        switch (restored) {
          case ResticStatus::cancelled:
          case ResticStatus::wrong_password:
          case ResticStatus::credentials_refused:
          case ResticStatus::repository_not_found:
          case ResticStatus::repository_locked:
          case ResticStatus::timeout:
          case ResticStatus::start_failed:
            *status = restored;
            return BatchAnswer::answered;
          default:
            batch->fetch_alone = true;
            return BatchAnswer::fetch_alone;
        }
      }
    }
    listed.asked = true;
    bool handed = staging && hand_over(*staging, listed, file);
    if (staging && staging->ready.empty()) batch->staging.reset();
    if (!handed) return BatchAnswer::fetch_alone;
    *status = ResticStatus::ok;
    return BatchAnswer::answered;
  } catch (const std::bad_alloc&) {
    return BatchAnswer::fetch_alone;
  }
}

void end_thread_copy() noexcept {
  if (std::shared_ptr<CopyBatch> batch = thread_batch()) end_batch(batch, true);
}

void end_all_copies() noexcept {
  std::vector<std::shared_ptr<CopyBatch>> batches;
  {
    Registry& r = registry();
    ExclusiveLock guard(r.lock);
    batches.swap(r.batches);
  }
  for (const auto& batch : batches) {
    batch->abandoned = true;
    if (TryAcquireSRWLockExclusive(&batch->busy)) {
      batch->staging.reset();
      ReleaseSRWLockExclusive(&batch->busy);
    }
  }
}

void sweep_staging_leftovers() noexcept {
  try {
    std::u16string records = records_folder();
    if (records.empty()) return;
    WIN32_FIND_DATAW found;
    std::u16string pattern = records + u"\\" + kStagingPrefix + u"*";
    UniqueFindHandle find(FindFirstFileW(as_wide(pattern.c_str()), &found));
    if (!find) return;
    do {
      std::u16string name(as_u16(found.cFileName));
      unsigned long process = std::wcstoul(found.cFileName + std::size(kStagingPrefix) - 1, nullptr, 16);
      if (process == GetCurrentProcessId()) continue;
      UniqueKernelHandle running(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process));
      DWORD code = 0;
      if (running && GetExitCodeProcess(running.get(), &code) && code == STILL_ACTIVE) continue;
      std::u16string path = records + u"\\" + name;
      if (name.ends_with(u".txt")) {
        UniqueFileHandle file(CreateFileW(as_wide(path.c_str()), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
        char16_t folder[4096];
        DWORD read = 0;
        if (file && ReadFile(file.get(), folder, sizeof folder - sizeof(char16_t), &read, nullptr)) {
          std::u16string_view staged(folder, read / sizeof(char16_t));
          size_t slash = staged.find_last_of(u'\\');
          // Only ever a folder of ours.
          if (slash != std::u16string_view::npos && staged.substr(slash + 1).starts_with(kStagingPrefix)) {
            log_line(u"Copy: a staging folder left by process %lu is removed: %ls", process,
                     std::u16string(staged).c_str());
            remove_tree(std::u16string(staged));
          }
        }
      }
      DeleteFileW(as_wide(path.c_str()));
    } while (FindNextFileW(find.get(), &found));
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace tarnwick
