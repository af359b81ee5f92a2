/*
 * Answers the host's request to list a path inside a repository. list_repository_path checks
 * settings and restic, then runs list_operation with the repository's credentials; that resolves
 * the path and fills a ListRequest from the views, the cached snapshot index or restic, in this
 * order of preference. Afterwards the request feeds the copy batch and the record store for the
 * columns, and its records are moved into the find handle. probe_path uses the same sources to
 * tell a file from a folder.
 */
#include "plugin/listing.h"

#include <cstring>

#include "config/config.h"
#include "credentials/credentials.h"
#include "credentials/password_cache.h"
#include "plugin/copy_batch.h"
#include "plugin/find_list.h"
#include "plugin/listed_records.h"
#include "plugin/resolve.h"
#include "plugin/restic_gate.h"
#include "plugin/shared_listing.h"
#include "plugin/versions_folder.h"
#include "restic/run.h"
#include "snapshots/background.h"
#include "snapshots/listing_cache.h"
#include "snapshots/paths_in_snapshot.h"
#include "snapshots/snapshot_index.h"
#include "support/log.h"
#include "support/path_syntax.h"
#include "support/slim_lock.h"
#include "support/text.h"

namespace tarnwick {
namespace {

constexpr DWORD kSnapshotReadPollMs = 50;
constexpr size_t kViewsRemembered = 64;
// How long a typed folder waits for its listing.
constexpr uint64_t kTypedFolderMs = 10000;

// A tick of 0 means that there is no note. Path and tick change under one lock, so a reader can't
// pair a new path with an old time.
struct TypedFolder {
  SlimLock lock;
  char16_t path[kNameCapacity] = {};
  uint64_t tick = 0;
};
TypedFolder typed_folder;

// Whether `host_path` is the folder the user just typed; the note is used up.
[[nodiscard]] bool take_typed_folder(const char16_t* host_path) {
  ExclusiveGuard guard(typed_folder.lock);
  // A note made at tick 5000 counts until 14999. A listing of another folder leaves it in place,
  // while the match below clears it, so that the user's typing counts for one listing.
  if (typed_folder.tick == 0 || GetTickCount64() - typed_folder.tick >= kTypedFolderMs) return false;
  if (!iequals(without_trailing_backslashes(typed_folder.path), without_trailing_backslashes(host_path))) return false;
  typed_folder.tick = 0;
  return true;
}

// `listed_compact` tells which container holds the result; emptiness can't, since a folder may
// have no entries. An empty `snapshot_id` means that the path led to no snapshot, as with a views
// folder.
struct ListRequest {
  const char16_t* host_path;
  const char16_t* path;
  bool typed = false;  // the user typed this folder
  std::vector<FindData> records;
  CompactRecords compact;  // a views folder, or a folder restic listed
  bool listed_compact = false;
  char snapshot_id[65] = {};
  bool folder_listed = false;
  bool from_index = false;  // the columns find its entries in the index too
};

[[nodiscard]] bool has_record_named_unc(const ListRequest& request) {
  if (request.listed_compact) return request.compact.has_name_ignoring_case(u"UNC");
  for (const FindData& record : request.records)
    if (iequals(record.file_name, u"UNC")) return true;
  return false;
}

// Lists the folder from the cached index; none cached: nullopt.
[[nodiscard]] bool list_from_cached_index(const OperationContext& context, const char* snapshot_id, const char16_t* path,
                            std::vector<FindData>* records, ResticStatus* status, bool* is_file) {
  // The result tells whether the index answered, not whether the folder exists: a missing folder
  // is true with path_not_found in `status`. On false the outputs are untouched and the caller
  // must ask another source.
  if (!context.from_cache) return false;
  CacheRead<SnapshotIndex> index = get_cached_index(*context.repository, snapshot_id);
  if (!index) return false;
  *status = list_folder_from_index(index.get(), path, records);
  if (*status == ResticStatus::path_not_found) *is_file = is_file_in_listing(index.get(), path);
  return true;
}

// Inside a copy the host lists the copied tree folder by folder: one read of
// the whole snapshot in the background serves them all, instead of one
// `restic ls` each. True when it ended with the snapshot's index cached.
[[nodiscard]] bool wait_for_snapshot_read(const OperationContext& context, const char* snapshot_id) {
  if (!context.from_cache) return false;  // the background read takes remembered credentials only
  // Must come before the loop, which would otherwise find no read running and end at once.
  start_background_read(*context.repository, context.settings->restic_exe.c_str(), snapshot_id,
                        recall_remembered_credentials);
  const RunControl* control = context.run_control;
  while (is_snapshot_being_read(*context.repository, snapshot_id)) {
    // An abort by the user ends the wait, not the read in the background.
    if (control && control->cancel_poll && control->cancel_poll(control->cancel_context)) return false;
    keep_copy_alive();
    Sleep(kSnapshotReadPollMs);
  }
  // True says just that no read is running any more. If it failed, the caller's second look at the
  // index finds nothing and restic is asked.
  return true;
}

// Runs under with_repository_credentials, with `state` being the ListRequest. What it has filled
// in by the time it fails still counts: the caller uses `snapshot_id` after path_not_found too.
[[nodiscard]] ResticStatus list_operation(const OperationContext& context, void* state) {
  auto& request = *static_cast<ListRequest*>(state);
  PathResolution resolution;
  ResticStatus status = resolve_repository_path(context, request.path, true, &resolution, request.typed);
  if (status != ResticStatus::ok) return status;

  switch (resolution.kind) {
    case ResolutionKind::view_folder: {
      // The resolution already made these records, so no folder is read from a snapshot and
      // `snapshot_id` stays empty.
      request.compact = std::move(resolution.view_records);
      request.listed_compact = true;
      char id[65];
      uint64_t time = 0;
      if (context.from_cache && get_repository_id(*context.repository, id, &time))
        request.compact.set_time_of(u"repository_id.txt", time);
      return ResticStatus::ok;
    }
    case ResolutionKind::snapshot: break;
    default: return ResticStatus::path_not_found;
  }

  // Copied before the folder is listed, so that the caller can start the background read even when
  // the path turns out to be missing.
  std::memcpy(request.snapshot_id, resolution.snapshot_id, sizeof request.snapshot_id);
  // The server list comes from the resolution as well. `folder_listed` stays false, so the copy
  // batch is not told of it.
  if (resolution.unc_kind == UncKind::server_list) {
    request.records = std::move(resolution.records);
    return ResticStatus::ok;
  }

  const char16_t* path = resolution.snapshot_path.c_str();
  bool is_file = false;
  // A folder the host lists inside a copy is one it copies: restic restores it meanwhile.
  bool plain_folder = resolution.unc_kind == UncKind::none || resolution.unc_kind == UncKind::snapshot_top;
  bool in_copy = is_below_copied_folder(request.host_path);
  // Started before the listing, so that the restore runs while the index or restic is asked.
  if (plain_folder && in_copy)
    start_folder_restore(context, request.host_path, request.snapshot_id, resolution.snapshot_path);
  request.from_index = list_from_cached_index(context, request.snapshot_id, path, &request.records, &status, &is_file);
  // Worth the wait only inside a copy, where many folders of this snapshot follow; a single
  // listing goes straight to restic.
  if (!request.from_index && in_copy && wait_for_snapshot_read(context, request.snapshot_id))
    request.from_index = list_from_cached_index(context, request.snapshot_id, path, &request.records, &status, &is_file);
  if (!request.from_index) {
    uint64_t started = GetTickCount64();
    status = list_folder_shared(context, request.snapshot_id, path, &request.compact, &is_file);
    request.listed_compact = status == ResticStatus::ok;
    if (status == ResticStatus::ok)
      host_log(false, context.repository->alias.c_str(), u"%ls: %u entries listed by restic in %.1f s", request.path,
               static_cast<unsigned>(request.compact.size()),
               static_cast<double>(GetTickCount64() - started) / 1000.0);
  }
  // The path names a file, so the host gets the folder of its versions. These records don't come
  // from the index, and clearing `from_index` lets them be remembered for the columns.
  if (status == ResticStatus::path_not_found && is_file) {
    request.from_index = false;
    return list_versions_folder(context, request.snapshot_id, path, &request.records);
  }
  if (status != ResticStatus::ok) return status;
  // Set only on success and after the versions branch has returned, so neither a failed listing
  // nor a versions folder reaches the copy batch.
  request.folder_listed = plain_folder;

  // The top of a snapshot gets an extra UNC folder, unless an entry of that name exists in any
  // letter case: "unc" would already clash with it for the host.
  if (resolution.unc_kind == UncKind::snapshot_top && !has_record_named_unc(request)) {
    if (request.listed_compact) {
      request.compact.add(u"UNC", kFolderAttributes, resolution.snapshot_time);
      return ResticStatus::ok;
    }
    FindData& unc = request.records.emplace_back();
    clear_find_data(unc);
    unc.attributes = kFolderAttributes;
    set_find_data_time(unc, resolution.snapshot_time);
    copy_truncated(unc.file_name, 260, u"UNC");
  }
  return ResticStatus::ok;
}

}  // namespace

void note_typed_folder(const char16_t* host_path) noexcept {
  // A path that doesn't fit is not noted, because a cut one could match another folder. An earlier
  // note stays as it is.
  if (!host_path || u16_length(host_path) >= kNameCapacity) return;
  ExclusiveGuard guard(typed_folder.lock);
  copy_truncated(typed_folder.path, kNameCapacity, host_path);
  typed_folder.tick = GetTickCount64();
}

// `control` points at `progress` and `retry` of this same object, and these at the caller's path
// and repository, so the object must stay in place and the arguments must outlive it. The contexts
// must keep their types, as poll_host_cancel casts its own unchecked.
HostRunControl::HostRunControl(const char16_t* host_path, const Repository& repository)
    : progress{host_path, repository.alias.c_str(), 0}, retry{host_path, &repository} {
  control.time_limit_ms = kResticTimeLimitMs;
  control.cancel_poll = poll_host_cancel;
  control.cancel_context = &progress;
  control.retry_notice = log_retry_notice;
  control.retry_context = &retry;
  control.wait_notice = log_wait_notice;
  control.wait_context = &retry;
}

HANDLE list_repository_path(const char16_t* host_path, const VirtualPath& path, WIN32_FIND_DATAW* record) {
  Settings settings;
  if (!apply_copy_settings(settings)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // A reserved alias counts as unknown even if it is configured, in line with list_root, which
  // leaves it out.
  const Repository* repository = is_reserved_alias(path.alias) ? nullptr : find_repository(settings, path.alias);
  if (!repository) {
    log_line(u"List %ls: no repository alias '%ls' in %ls", host_path, path.alias, settings.ini_path.c_str());
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  log_line(u"List %ls", host_path);
  HostRunControl run(host_path, *repository);
  switch (check_restic_ready(settings, *repository, run.control.cancel_poll, run.control.cancel_context)) {
    case ResticCheck::ready: break;
    case ResticCheck::cancelled: SetLastError(ERROR_CANCELLED); return INVALID_HANDLE_VALUE;
    case ResticCheck::refused: SetLastError(ERROR_FILE_NOT_FOUND); return INVALID_HANDLE_VALUE;
  }
  ListRequest request{};
  request.host_path = host_path;
  request.path = path.rest;
  // Taken only after the checks above, so a listing refused there doesn't use up the note.
  request.typed = take_typed_folder(host_path);
  char16_t message[kMessageCapacity] = {};
  // Read before the listing starts: if credentials are forgotten while restic runs, the records
  // carry the older generation and find_listed_entry turns them down. Read afterwards, they would
  // pass as current.
  uint64_t generation = current_generation();
  ResticStatus status = with_repository_credentials(settings, *repository, run.control, list_operation, &request,
                                                    message, kMessageCapacity, host_path);
  // A missing path still named a valid snapshot, so reading it now lets the next folders come from
  // the index.
  if (request.snapshot_id[0] && (status == ResticStatus::ok || status == ResticStatus::path_not_found))
    start_background_read(*repository, settings.restic_exe.c_str(), request.snapshot_id,
                          recall_remembered_credentials);
  if (status == ResticStatus::ok) {
    // The copy batch and the columns read plain records; what restic listed is
    // kept compact, so it is expanded for them only where they keep it.
    std::vector<FindData> expanded;
    // Gives null for a compact listing above `most`, before anything is expanded. The expanded
    // copy lives outside the lambda, so both uses below share it.
    auto plain_records = [&](size_t most) -> const std::vector<FindData>* {
      if (!request.listed_compact) return &request.records;
      if (request.compact.size() > most) return nullptr;
      if (expanded.empty()) expanded = request.compact.expand_all();
      return &expanded;
    };
    if (request.folder_listed && is_below_copied_folder(host_path))
      if (const std::vector<FindData>* records = plain_records(SIZE_MAX))
        note_listed_folder(host_path, repository->alias.c_str(), request.snapshot_id, *records);
    // For the columns: what a folder inside a snapshot held when restic listed
    // it (the index answers for itself), and the repository folder's summary
    // files (small views folders; large ones are answered from the snapshot list).
    const bool view_folder = request.listed_compact && !request.snapshot_id[0];
    // A views folder of 64 entries is remembered and one of 65 is not; folders inside a snapshot
    // may have up to 65536. Plain records skip the limit here, but remember_listing applies its
    // own.
    if (view_folder || !request.from_index)
      if (const std::vector<FindData>* records = plain_records(view_folder ? kViewsRemembered : kMostListedEntries))
        remember_listing(repository->alias, host_path, generation, *records);
  }
  // Must stay last: the move empties the request, and the uses above read its records.
  if (status == ResticStatus::ok)
    return request.listed_compact ? make_find_list(std::move(request.compact), record)
                                  : make_find_list(std::move(request.records), record);
  report_error(status, repository, message);
  return INVALID_HANDLE_VALUE;
}

// A missing path is an answer, not a failure: it returns ok with `missing`, or with `file` when
// the path names one. After other errors `kind` also reads `missing`, so check the status first.
ResticStatus probe_path(const OperationContext& context, const char* snapshot_id, const char16_t* path,
                        PathKind* kind) noexcept {
  try {
    *kind = PathKind::missing;
    std::vector<FindData> records;
    ResticStatus status;
    bool is_file = false;
    // Doesn't wait for a background read: without a cached index restic lists the folder at once.
    if (!list_from_cached_index(context, snapshot_id, path, &records, &status, &is_file)) {
      CompactRecords listed;
      status = list_folder_shared(context, snapshot_id, path, &listed, &is_file);
    }
    if (status == ResticStatus::ok) *kind = PathKind::folder;
    if (status == ResticStatus::path_not_found) {
      if (is_file) *kind = PathKind::file;
      return ResticStatus::ok;
    }
    return status;
  } catch (const std::bad_alloc&) {
    return ResticStatus::out_of_memory;
  }
}

}  // namespace tarnwick
