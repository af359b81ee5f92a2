// The versions folder: a file of a snapshot opened like a folder lists its
// distinct versions across the snapshots of its host.
#pragma once
#include <vector>

#include "credentials/operation.h"
#include "snapshots/versions.h"
#include "support/find_data.h"

namespace tarnwick {

enum class VersionCacheMode { none = 0, fresh = 1, any_age = 2 };

// `path` is the file's path below the snapshot (host form).
[[nodiscard]] ResticStatus search_versions(const OperationContext& context, const char* snapshot_id,
                                           const char16_t* path, bool require_current, VersionCacheMode mode,
                                           bool allow_restic, VersionList* list) noexcept;

// The version named `entry_name` among the versions of `file_path`: cached
// results first, and with `full_search` a fresh search. On success `index`
// names it in `list`.
[[nodiscard]] ResticStatus lookup_version_entry(const OperationContext& context, const char* snapshot_id,
                                                const char16_t* file_path, const char16_t* entry_name,
                                                bool full_search, VersionList* list, size_t* index) noexcept;

// One record per distinct version.
[[nodiscard]] ResticStatus list_versions_folder(const OperationContext& context, const char* snapshot_id,
                                                const char16_t* path, std::vector<FindData>* records) noexcept;

// The information text of one version, its snapshots dated from the cached list.
[[nodiscard]] bool describe_version(const OperationContext& context, const VersionList& list, size_t index,
                                    const char* file_name, std::string* text) noexcept;

}  // namespace tarnwick
