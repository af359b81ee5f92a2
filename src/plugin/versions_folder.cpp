/*
 * Turns restic's find output for one file into a list of versions, and that list into folder
 * records, a single entry or an information text. Listing and lookup both go through
 * search_versions, which takes the host name from the cached snapshot list, builds a cache key
 * from it and the restic path, and tries remembered output before it runs restic. A search
 * therefore needs the snapshot list to be cached already, while describe_version works on versions
 * the caller has found.
 */
#include "plugin/versions_folder.h"

#include <windows.h>

#include <limits>

#include "restic/restic_path.h"
#include "snapshots/listing_cache.h"
#include "snapshots/restic_listing.h"
#include "snapshots/snapshot_list.h"
#include "support/log.h"
#include "support/text.h"

namespace tarnwick {
namespace {

// The host name of the snapshot, from the cached list; false without one.
[[nodiscard]] bool cached_host_name(const OperationContext& context, const char* snapshot_id, std::string* host_name) {
  uint64_t age_ms;
  CacheRead<SnapshotList> list = get_cached_list(*context.repository, context.settings->SnapshotTimeFormat, &age_ms);
  if (!list) return false;
  // The name points into the cached list, so it is copied out while `list` still holds the read.
  const char* name = find_snapshot_hostname(list.get(), snapshot_id);
  if (!name) return false;
  *host_name = name;  // may throw: the read lets the lock go on the way out
  return true;
}

[[nodiscard]] bool time_from_cached_list(void* context, const char* snapshot_id, Timestamp* time) {
  return find_snapshot_time(static_cast<const SnapshotList*>(context), snapshot_id, time);
}

}  // namespace

ResticStatus search_versions(const OperationContext& context, const char* snapshot_id, const char16_t* path,
                             bool require_current, VersionCacheMode mode, bool allow_restic,
                             VersionList* list) noexcept {
  try {
    char restic_path[kResticPathCapacity];
    if (!to_restic_path(path, restic_path) || std::string_view(restic_path) == "/") return ResticStatus::path_not_found;
    std::string host_name;
    // Without a cached list, or with a snapshot missing from it, the search ends here even when
    // restic is allowed.
    if (!cached_host_name(context, snapshot_id, &host_name)) return ResticStatus::path_not_found;
    std::string key = version_cache_key(host_name, restic_path);
    const char* format = context.settings->SnapshotTimeFormat.c_str();
    const char* current = require_current ? snapshot_id : nullptr;

    if (mode != VersionCacheMode::none && context.from_cache) {
      // any_age drops the age limit; fresh takes the list's refresh interval in milliseconds, so
      // 300 s gives 300000. The multiplication is done in 64 bits to keep a large setting from
      // overflowing.
      uint64_t max_age = mode == VersionCacheMode::any_age
                             ? std::numeric_limits<uint64_t>::max()
                             : uint64_t{context.settings->SnapshotListRefreshSeconds} * 1000;
      std::string remembered;
      if (get_cached_find_output(*context.repository, key, max_age, &remembered)) {
        FindParse parsed = parse_find_output(remembered, restic_path, current, format, list);
        // nothing_found from remembered output is not final when the current snapshot is required
        // and restic may run: the list is emptied and the search goes on. Every other outcome is
        // returned as it is, parse failures included.
        if (!(parsed == FindParse::nothing_found && require_current && allow_restic))
          return find_parse_status(parsed);
        *list = VersionList{};
      }
    }
    // A cache-only call reports a miss as path_not_found, which lets lookup_version_entry move on
    // to its next try.
    if (!allow_restic) return ResticStatus::path_not_found;

    uint64_t started = GetTickCount64();
    std::string output;
    ResticStatus status = find_versions(context.settings->restic_exe.c_str(), context.access, host_name.c_str(), path,
                                        context.run_control, &output, context.message, context.message_capacity);
    if (status != ResticStatus::ok) return status;
    host_log(false, context.repository->alias.c_str(), u"%ls: versions searched for by restic in %.1f s", path,
             static_cast<double>(GetTickCount64() - started) / 1000.0);
    FindParse parsed = parse_find_output(output, restic_path, current, format, list);
    // An empty result is remembered too; output that fails to parse is not. Storing comes after
    // parsing because it moves `output` away.
    if (parsed == FindParse::ok || parsed == FindParse::nothing_found)
      store_find_output(*context.repository, key, std::move(output), context.generation);
    return find_parse_status(parsed);
  } catch (const std::bad_alloc&) {
    return ResticStatus::out_of_memory;
  }
}

ResticStatus lookup_version_entry(const OperationContext& context, const char* snapshot_id, const char16_t* file_path,
                                  const char16_t* entry_name, bool full_search, VersionList* list,
                                  size_t* index) noexcept {
  try {
    std::u16string_view name16(entry_name ? entry_name : u"");
    if (name16.empty() || name16.size() > 259) return ResticStatus::path_not_found;
    std::optional<std::string> name = to_utf8(name16);
    if (!name) return ResticStatus::path_not_found;

    struct Try {
      VersionCacheMode mode;
      bool allow_restic;
      bool enabled;
    };
    // Without from_cache only the restic run is left, and without full_search only the any_age
    // read; with neither, no try runs and the result is path_not_found.
    const Try tries[] = {
        {VersionCacheMode::any_age, false, context.from_cache != 0},
        {VersionCacheMode::fresh, false, full_search && context.from_cache != 0},
        {VersionCacheMode::none, true, full_search},
    };
    size_t last = 0;
    for (size_t i = 0; i < 3; ++i)
      if (tries[i].enabled) last = i;
    for (size_t i = 0; i < 3; ++i) {
      if (!tries[i].enabled) continue;
      *list = VersionList{};
      ResticStatus status = search_versions(context, snapshot_id, file_path, true, tries[i].mode,
                                            tries[i].allow_restic, list);
      if (status != ResticStatus::ok) {
        if (status != ResticStatus::path_not_found || i == last) return status;
        continue;
      }
      for (size_t v = 0; v < list->versions.size(); ++v) {
        if (*name == list->versions[v].name) {
          *index = v;
          return ResticStatus::ok;
        }
      }
      *list = VersionList{};
      // A fresh result without the name settles the matter, so restic is not run. An any_age
      // result may be outdated, so a miss there goes on to the next try.
      if (tries[i].mode == VersionCacheMode::fresh) break;
    }
    return ResticStatus::path_not_found;
  } catch (const std::bad_alloc&) {
    return ResticStatus::out_of_memory;
  }
}

ResticStatus list_versions_folder(const OperationContext& context, const char* snapshot_id, const char16_t* path,
                                  std::vector<FindData>* records) noexcept {
  try {
    VersionList list;
    ResticStatus status = search_versions(context, snapshot_id, path, true, VersionCacheMode::fresh, true, &list);
    if (status != ResticStatus::ok) return status;
    records->clear();
    records->reserve(list.versions.size());
    for (const Version& version : list.versions) {
      FindData record;
      clear_find_data(record);
      // A name that cannot be converted is left out, and the rest of the folder is still listed.
      if (utf8_to_utf16(version.name, record.file_name, 260) < 0) continue;
      record.attributes = kFileAttributes;
      set_find_data_size(record, version.size);
      set_find_data_time(record, version.modified.utc_filetime);
      records->push_back(record);
    }
    return ResticStatus::ok;
  } catch (const std::bad_alloc&) {
    return ResticStatus::out_of_memory;
  }
}

bool describe_version(const OperationContext& context, const VersionList& list, size_t index, const char* file_name,
                      std::string* text) noexcept {
  uint64_t age_ms;
  CacheRead<SnapshotList> snapshots =
      get_cached_list(*context.repository, context.settings->SnapshotTimeFormat, &age_ms);
  // `snapshots` has to live through this call, since the callback reads the list through a bare
  // pointer. Without a cached list the callback is null. The const_cast only serves the void*
  // context; the callback casts back to const.
  return build_version_text(list, index, file_name, snapshots ? time_from_cached_list : nullptr,
                            const_cast<SnapshotList*>(snapshots.get()), text);
}

}  // namespace tarnwick
