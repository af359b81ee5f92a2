/*
 * Copies one entry of a repository to a local file. get_file checks the names, flags, target and
 * settings, then has with_repository_credentials run copy_operation on a CopyRequest that points
 * at its local variables. copy_operation finds out what the path names and takes the content from
 * memory, from a batch, from a restore or from a dump. A folder comes back as path_not_found with
 * is_folder set in the request, so get_file looks at that flag before it turns the status into a
 * host result.
 */
#include "plugin/copy.h"

#include <windows.h>

#include <cstring>

#include "config/config.h"
#include "credentials/credentials.h"
#include "plugin/apply_settings.h"
#include "plugin/copy_batch.h"
#include "plugin/error_report.h"
#include "plugin/host.h"
#include "plugin/listing.h"
#include "plugin/local_name.h"
#include "plugin/resolve.h"
#include "plugin/restic_gate.h"
#include "plugin/versions_folder.h"
#include "plugin/virtual_path.h"
#include "restic/commands.h"
#include "restic/dump.h"
#include "restic/restic_path.h"
#include "snapshots/folder_listing.h"
#include "snapshots/listing_cache.h"
#include "snapshots/paths_in_snapshot.h"
#include "snapshots/restic_listing.h"
#include "snapshots/snapshot_index.h"
#include "support/log.h"
#include "support/text.h"
#include "support/win_util.h"

namespace tarnwick {
namespace {

struct CopyRequest {
  // The path below the repository's alias, not the full host path.
  const char16_t* path;
  const char16_t* local_name;
  bool overwrite;
  uint64_t remote_time;  // 0: none
  // Its size also decides whether restored_alone tries a restore.
  ProgressContext* progress;
  bool listed_as_file = false;  // the host's remote information shows a file
  bool is_folder = false;       // set when the path names a folder: nothing is copied
};

// The current time as one 64-bit FILETIME, the form in which file times are passed on here.
uint64_t system_time_now() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return (uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
}

// Writes the repository id as a small text file. A cached id is used if the context permits it,
// else restic reads the id and it is stored for later copies. The file's time is the time that
// belongs to the id, not the time of this copy.
[[nodiscard]] ResticStatus copy_repository_id(const OperationContext& context, const CopyRequest& request) {
  char id[kRepositoryIdCapacity] = {};
  uint64_t read_time = 0;
  if (!context.from_cache || !get_repository_id(*context.repository, id, &read_time)) {
    // Taken before restic starts, so the recorded time is not later than the reading itself.
    read_time = system_time_now();
    uint64_t started = GetTickCount64();
    ResticStatus status = read_repository_id(context.settings->restic_exe.c_str(), context.access,
                                             context.run_control, id, context.message, context.message_capacity);
    if (status != ResticStatus::ok) return status;
    host_log(false, context.repository->alias.c_str(), u"Repository ID read by restic in %.1f s",
             static_cast<double>(GetTickCount64() - started) / 1000.0);
    store_repository_id(*context.repository, id, read_time, context.generation);
  }
  // 64 id characters with CR and LF make 66 bytes; no terminating zero goes into the file.
  char content[66];
  std::memcpy(content, id, 64);
  content[64] = '\r';
  content[65] = '\n';
  return write_file_from_memory(request.local_name, content, sizeof content, request.overwrite, read_time);
}

// From this size a file copied alone comes back faster from `restic restore`, which reads its pieces in
// parallel and writes the file itself, than through `restic dump`'s output.
constexpr uint64_t kRestoreAloneFromBytes = 128ull << 20;

// True when a restore of the large listed file settled the copy (`*status`); false: dump it.
[[nodiscard]] bool restored_alone(const OperationContext& context, CopyRequest& request, const char* snapshot_id,
                                  const char16_t* path, ResticStatus* status) {
  // The limit is 134217728 bytes: a file of exactly that size is restored, one byte less is
  // dumped. Without host information the size is 0 and listed_as_file is false, so such a copy is
  // dumped.
  if (!request.listed_as_file || request.progress->size < kRestoreAloneFromBytes) return false;
  BatchFile file{snapshot_id, path, request.progress->source, request.local_name, request.overwrite,
                 request.remote_time, request.progress};
  bool is_folder = false;
  ResticStatus restored = restore_single_file(context, snapshot_id, path, file, &is_folder);
  if (restored == ResticStatus::path_not_found) {
    if (!is_folder) return false;  // restic found no such name: the dump's way of learning why
    request.is_folder = true;
  } else if (restored != ResticStatus::ok && restored != ResticStatus::cancelled &&
             restored != ResticStatus::local_write_failed && !fails_alone_too(restored)) {
    // Other failures leave `*status` alone and give the dump a try. Success, cancelling, a local
    // write failure and whatever fails_alone_too accepts are final.
    return false;
  }
  *status = restored;
  return true;
}

// Streams one path of a snapshot into the local file. Callers that already know the path is a file
// leave out archive_check; the one that does not know passes confirm_file.
[[nodiscard]] ResticStatus dump(const OperationContext& context, const CopyRequest& request, const char* snapshot_id,
                  const char16_t* path, ArchiveCheck archive_check = nullptr, void* check_context = nullptr) {
  return dump_file(context.settings->restic_exe.c_str(), context.access, snapshot_id, path, request.local_name,
                   request.overwrite, request.remote_time, kResticTimeLimitMs, report_copy_progress,
                   request.progress, context.message, context.message_capacity, archive_check, check_context);
}

// An entry of a versions folder has no path of its own in a snapshot. Its content is the parent
// path, a file, as it stood in the version's snapshot, so that pair is dumped instead of the
// requested name.
[[nodiscard]] ResticStatus copy_version(const OperationContext& context, const CopyRequest& request, const char16_t* parent,
                          const char* version_snapshot_id) {
  log_line(u"%ls: a version of %ls, copied from snapshot %.8hs", request.path, parent, version_snapshot_id);
  return dump(context, request, version_snapshot_id, parent);
}

// Matches the name directly below the repository folder in any letter case, with backslashes
// allowed around it. 17 is the length of the name: "\repository_id.txt\" matches,
// "\repository_id.txt2" does not.
[[nodiscard]] bool is_repository_id_file(const char16_t* path) {
  while (*path == u'\\') ++path;
  std::u16string_view rest(path);
  if (rest.size() < 17 || !iequals(rest.substr(0, 17), u"repository_id.txt")) return false;
  return rest.find_first_not_of(u'\\', 17) == std::u16string_view::npos;
}

// "/\\server\share" itself, which no listing of its parent shows.
[[nodiscard]] bool is_share_root(const std::u16string& inside) {
  // The server name starts at index 3, after the slash and two backslashes. In "/\\srv\data\x" the
  // server ends at 6 and the share at 11, and the x behind it makes the answer false;
  // "/\\srv\data" and "/\\srv\data\" give true.
  size_t server_end = inside.find(u'\\', 3);
  if (server_end == std::u16string::npos) return true;
  size_t share_end = inside.find(u'\\', server_end + 1);
  return share_end == std::u16string::npos || inside.find_first_not_of(u'\\', share_end) == std::u16string::npos;
}

// What the name is in its parent folder (restic dump would write a folder as a
// tar archive): from the snapshot's cached index, else, unless `index_only`, from
// `restic ls` of the parent. `known` is false when nothing was asked.
// `parent_is_file` tells whether the parent is a file, whose versions folder the
// name may be in.
[[nodiscard]] ResticStatus probe_in_parent(const OperationContext& context, const char* snapshot_id, const SplitPath& split,
                             bool index_only, bool* known, PathKind* kind, bool* parent_is_file) {
  *known = true;
  *kind = PathKind::missing;
  *parent_is_file = false;
  std::vector<FindData> records;
  ResticStatus status = ResticStatus::ok;
  CacheRead<SnapshotIndex> index;
  // The index is consulted only if the context permits cached answers; otherwise restic is asked,
  // or with `index_only` nothing is.
  if (context.from_cache) index = get_cached_index(*context.repository, snapshot_id);
  if (index) {
    status = list_folder_from_index(index.get(), split.parent.c_str(), &records);
    // A parent that cannot be listed as a folder may be a file, which matters for versions
    // folders.
    if (status == ResticStatus::path_not_found) *parent_is_file = is_file_in_listing(index.get(), split.parent);
    // The records are copies, so the index can be let go before they are searched.
    index.reset();
  } else if (index_only) {
    *known = false;
    // `kind` still says missing here but means nothing, so callers must test `known` first.
    return ResticStatus::ok;
  } else {
    CompactRecords listed;  // a large folder stays compact; one record is expanded at a time
    status = list_folder_compact(context.settings->restic_exe.c_str(), context.access, snapshot_id,
                                 split.parent.c_str(), context.run_control, &listed, parent_is_file, context.message,
                                 context.message_capacity, kFolderRecordsLimit);
    // One record is reused for each expansion, and the loop stops at the first match, so at most
    // one full record is kept from a large folder.
    FindData record;
    for (size_t i = 0; status == ResticStatus::ok && i < listed.size(); ++i) {
      listed.expand(i, record);
      if (split.name != record.file_name) continue;
      records.push_back(record);
      break;
    }
  }
  // A parent that is no folder is an answer, not a failure: `kind` stays missing and
  // `parent_is_file` tells the rest.
  if (status == ResticStatus::path_not_found) return ResticStatus::ok;
  if (status != ResticStatus::ok) return status;
  // From the index the records are the whole folder, from restic at most the one match. Names are
  // compared with exact letter case.
  for (const FindData& record : records) {
    if (split.name != record.file_name) continue;
    *kind = (record.attributes & kAttributeDirectory) ? PathKind::folder : PathKind::file;
    break;
  }
  return ResticStatus::ok;
}

// A dump of a name the host listed as a file wrote what may be a folder's tar archive: ask its parent.
struct ArchiveQuestion {
  const OperationContext& context;
  // Not const, because confirm_file reports a folder through it. The references point at variables
  // of copy_operation, which outlive the dump that uses them.
  CopyRequest& request;
  const char* snapshot_id;
  const SplitPath& split;
};

// The archive check handed to dump: ok confirms a file, path_not_found rejects what was written.
[[nodiscard]] ResticStatus confirm_file(void* state) {
  auto& question = *static_cast<ArchiveQuestion*>(state);
  bool known = true, parent_is_file = false;
  PathKind kind;
  // Without index_only the question goes to restic if no index is at hand, so `known` comes back
  // true.
  ResticStatus status = probe_in_parent(question.context, question.snapshot_id, question.split, false, &known, &kind,
                                        &parent_is_file);
  if (status != ResticStatus::ok || kind == PathKind::file) return status;
  // A missing name is rejected too, but with is_folder false. copy_operation uses that difference
  // to go on and look for a version.
  question.request.is_folder = kind == PathKind::folder;
  return ResticStatus::path_not_found;
}

// Tries the sources in order: the id file, content made in memory, the batch, a version found by
// the first lookup, then the entry itself, and last a version found by the second lookup. Each
// step relies on the earlier ones having ruled their case out.
[[nodiscard]] ResticStatus copy_operation(const OperationContext& context, void* state) {
  auto& request = *static_cast<CopyRequest*>(state);
  // Comes before the path is resolved, as the id needs no snapshot.
  if (is_repository_id_file(request.path)) return copy_repository_id(context, request);

  PathResolution resolution;
  ResticStatus status = resolve_repository_path(context, request.path, false, &resolution);
  if (status != ResticStatus::ok) return status;
  if (resolution.kind == ResolutionKind::summary_file)
    return write_file_from_memory(request.local_name, resolution.content.data(), resolution.content.size(),
                                  request.overwrite, resolution.content_time);
  // The batch file and the later calls use this string's buffer, so `resolution` must stay alive
  // and unchanged to the end.
  const std::u16string& inside = resolution.snapshot_path;
  // Some paths are folders by their form alone and need no listing: a view folder, the top of a
  // snapshot, the list of servers and a share root.
  bool folder = resolution.kind == ResolutionKind::view_folder;
  if (resolution.kind == ResolutionKind::snapshot)
    folder = inside.find_first_not_of(u'\\') == std::u16string::npos || resolution.unc_kind == UncKind::server_list ||
             (resolution.unc_kind == UncKind::share_path && is_share_root(inside));
  if (folder) {
    request.is_folder = true;
    return ResticStatus::path_not_found;
  }
  if (resolution.kind != ResolutionKind::snapshot) return ResticStatus::path_not_found;

  const char* snapshot_id = resolution.snapshot_id;
  BatchFile batch_file{snapshot_id, inside.c_str(), request.progress->source, request.local_name, request.overwrite,
                       request.remote_time, request.progress};
  // The batch comes first, since it may already have the file or know that it is one. Only a name
  // it does not list needs the checks further down.
  switch (copy_from_batch(context, batch_file, &status)) {
    case BatchAnswer::answered: return status;
    case BatchAnswer::fetch_alone:  // listed: a file
      if (restored_alone(context, request, snapshot_id, inside.c_str(), &status)) return status;
      return dump(context, request, snapshot_id, inside.c_str());
    case BatchAnswer::not_listed: break;
  }
  SplitPath split;
  if (!split_in_snapshot(inside, &split)) return ResticStatus::path_not_found;
  // False for a name directly at the snapshot's top: its parent is the root, a folder, so it
  // cannot be a version of a file.
  bool below_top = split.parent.find_first_not_of(u'\\') != std::u16string::npos;
  VersionList versions;
  size_t index = 0;
  // A failure here is not reported; it only means that the name has to be looked up in its parent.
  if (below_top && lookup_version_entry(context, snapshot_id, split.parent.c_str(), split.name.c_str(), false,
                                        &versions, &index) == ResticStatus::ok)
    return copy_version(context, request, split.parent.c_str(), versions.versions[index].snapshot_id);

  PathKind kind;
  bool known = true, parent_is_file = false;
  // If the host listed a file, only a cached index is asked. Without that information restic may
  // be run to learn the kind first, because a dump of a folder would give an archive.
  status = probe_in_parent(context, snapshot_id, split, request.listed_as_file, &known, &kind, &parent_is_file);
  if (status != ResticStatus::ok) return status;
  if (!known) {
    if (restored_alone(context, request, snapshot_id, inside.c_str(), &status)) return status;
    // A file the host listed, and no index to ask: dump it at once (one restic run, not two).
    // restic says when the name is missing; a folder's archive is caught before it is kept.
    ArchiveQuestion question{context, request, snapshot_id, split};
    status = dump(context, request, snapshot_id, inside.c_str(), confirm_file, &question);
    // Only a missing name below the top goes on, as it may belong to a versions folder. Success,
    // other failures and a detected folder end the copy.
    if (status != ResticStatus::path_not_found || request.is_folder || !below_top) return status;
    // Asked again without index_only, this time to fill in parent_is_file.
    status = probe_in_parent(context, snapshot_id, split, false, &known, &kind, &parent_is_file);
    if (status != ResticStatus::ok) return status;
    // Keeps the file branch below from dumping the same name a second time.
    kind = PathKind::missing;  // restic found no file of that name
  }
  if (kind == PathKind::folder) {
    request.is_folder = true;
    return ResticStatus::path_not_found;
  }
  if (kind == PathKind::file) {
    if (restored_alone(context, request, snapshot_id, inside.c_str(), &status)) return status;
    return dump(context, request, snapshot_id, inside.c_str());
  }
  // The parent may be a file whose versions folder is being copied from.
  if (!below_top || !parent_is_file) return ResticStatus::path_not_found;
  // The last possibility, so unlike the first lookup its failure is the result of the copy.
  status = lookup_version_entry(context, snapshot_id, split.parent.c_str(), split.name.c_str(), true, &versions,
                                &index);
  if (status != ResticStatus::ok) return status;
  return copy_version(context, request, split.parent.c_str(), versions.versions[index].snapshot_id);
}

}  // namespace

// The order of checks matters: whatever can be refused from the arguments and the local disk is
// refused before settings are loaded, restic is checked or credentials are needed.
int get_file(const char16_t* remote_name, const char16_t* local_name, int copy_flags, const RemoteInfo* info) {
  if (!remote_name || !remote_name[0] || !local_name || !local_name[0]) return kFileNotFound;
  // Resuming and moving are not offered, and an entry the host shows as a directory is refused at
  // once.
  if ((copy_flags & (kCopyResume | kCopyMove)) || (info && (info->attributes & FILE_ATTRIBUTE_DIRECTORY)))
    return kFileNotSupported;
  VirtualPath path;
  // An empty rest is the repository folder itself, which is no file.
  if (!parse_virtual_path(remote_name, &path) || path.kind != VirtualPath::Kind::repository || !path.rest[0])
    return kFileNotFound;
  if (!is_local_name_storable(local_name)) {
    log_line(u"Copy %ls refused: Windows cannot store a file named as in %ls", remote_name, local_name);
    return kFileWriteError;
  }
  bool overwrite = (copy_flags & kCopyOverwrite) != 0;
  // An existing directory is refused even with overwrite set. For an existing file without that
  // flag, kFileExists lets the host ask the user. The flag is also passed on to the code that
  // writes the file.
  DWORD attributes = GetFileAttributesW(as_wide(local_name));
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return kFileWriteError;
    if (!overwrite) return kFileExists;
  }
  Settings settings;
  if (!apply_copy_settings(settings)) return kFileNotFound;
  // Reserved names are not looked up, so a configured repository of such a name cannot be reached
  // here.
  const Repository* repository = is_reserved_alias(path.alias) ? nullptr : find_repository(settings, path.alias);
  if (!repository) return kFileNotFound;
  // Its control serves both the check of restic and the copy, so it has to live until the
  // operation returns.
  HostRunControl run(remote_name, *repository);
  switch (check_restic_ready(settings, *repository, run.control.cancel_poll, run.control.cancel_context)) {
    case ResticCheck::ready: break;
    case ResticCheck::cancelled: return kFileUserAbort;
    case ResticCheck::refused: return kFileReadError;
  }

  HostConnection& h = host();
  auto remote = const_cast<wchar_t*>(as_wide(remote_name));
  auto local = const_cast<wchar_t*>(as_wide(local_name));
  // A first report of 0 percent shows the file before restic starts; a result other than 0 means
  // the user cancelled.
  if (h.progress && h.progress(h.plugin_number, remote, local, 0) != 0) {
    end_thread_copy();
    return kFileUserAbort;
  }
  log_line(u"Copy %ls -> %ls%ls", remote_name, local_name, overwrite ? u" (overwrite)" : u"");

  // The size comes in two 32-bit halves: high 1 and low 0 give 4294967296 bytes. It is 0 if the
  // host sent no information.
  ProgressContext progress{remote_name, local_name,
                           info ? (uint64_t{info->size_high} << 32) | info->size_low : 0};
  uint64_t remote_time = 0;
  if (info) remote_time = (uint64_t{info->last_write_time.dwHighDateTime} << 32) | info->last_write_time.dwLowDateTime;
  // Directories were refused above, so any information from the host means a listed file. The
  // request points at `progress` and `path`, which must outlive the operation.
  CopyRequest request{path.rest, local_name, overwrite, remote_time, &progress, info != nullptr};
  char16_t message[kMessageCapacity] = {};
  ResticStatus status = with_repository_credentials(settings, *repository, run.control, copy_operation, &request,
                                                    message, kMessageCapacity);
  // Must come before the switch: a folder arrives as path_not_found and would otherwise be
  // answered with kFileNotFound.
  if (request.is_folder) {
    log_line(u"Copy %ls refused: a folder", remote_name);
    return kFileNotSupported;
  }
  switch (status) {
    case ResticStatus::ok:
      if (h.progress) h.progress(h.plugin_number, remote, local, 100);
      if (h.log && h.connected.load() != 0) {
        // Room for two paths of kPathCapacity units, the arrow and the terminator.
        char16_t line[2 * kPathCapacity + 8];
        format_to(line, sizeof line / sizeof line[0], u"%ls -> %ls", remote_name, local_name);
        h.log(h.plugin_number, kLogTransferComplete, as_wide(line));
      }
      return kFileOk;
    case ResticStatus::path_not_found: return kFileNotFound;
    case ResticStatus::local_write_failed: return kFileWriteError;
    case ResticStatus::cancelled:
      end_thread_copy();  // the host ends the whole copy
      return kFileUserAbort;
    // Only these remaining failures are reported, with the message the operation filled in; the
    // cases above are told by their result code alone.
    default: report_error(status, repository, message); return kFileReadError;
  }
}

}  // namespace tarnwick
