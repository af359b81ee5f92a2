// The restic runs whose output the snapshot parsers read: snapshots, ls and
// find. Each takes the restic path, the repository access, a run control (may
// be null) and a message buffer that gets restic's message when the run fails.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "restic/restic_types.h"
#include "support/compact_records.h"
#include "support/find_data.h"

namespace tarnwick {

struct SnapshotList;
struct SnapshotIndex;
enum class IndexStatus : uint32_t;

// `restic snapshots`: a new SnapshotList (the caller owns it) with its read time.
[[nodiscard]] ResticStatus list_snapshots(const char16_t* restic_path, const RepositoryAccess* access,
                                          const RunControl* control, const char* time_format,
                                          SnapshotList** list, char16_t* message, size_t capacity) noexcept;

// `restic ls` of one folder: its records in restic's order, read line by
// line and kept compact within `limit` bytes (kFolderRecordsLimit); past it,
// status 3 with kFolderTooLarge as message. When the path is not a folder,
// status 9 and `exists_as_file` tells whether it is a file.
[[nodiscard]] ResticStatus list_folder_compact(const char16_t* restic_path, const RepositoryAccess* access,
                                               const char* snapshot_id, const char16_t* folder,
                                               const RunControl* control, CompactRecords* records,
                                               bool* exists_as_file, char16_t* message, size_t capacity,
                                               size_t limit) noexcept;
// The same with the default limit, expanded into whole records.
[[nodiscard]] ResticStatus list_folder(const char16_t* restic_path, const RepositoryAccess* access,
                                       const char* snapshot_id, const char16_t* folder,
                                       const RunControl* control, std::vector<FindData>* records,
                                       bool* exists_as_file, char16_t* message, size_t capacity) noexcept;

// The message of a folder past its limit: "%u" is the limit in MiB.
inline constexpr const char16_t* kFolderTooLarge =
    u"Folder too large to list: its entries need more than %u MB of memory";

// `restic ls` of the whole snapshot, each line fed to `index`, which is
// finished on success. `index_status` gets the index's last result (3: over
// its budget).
[[nodiscard]] ResticStatus list_whole_snapshot(const char16_t* restic_path, const RepositoryAccess* access,
                                               const char* snapshot_id, const RunControl* control,
                                               SnapshotIndex* index, IndexStatus* index_status, char16_t* message,
                                               size_t capacity) noexcept;

// `restic find` of one file's versions on one host: restic's whole stdout,
// NUL-terminated, into `output`. Status 3 beyond 16 MiB.
[[nodiscard]] ResticStatus find_versions(const char16_t* restic_path, const RepositoryAccess* access,
                                         const char* host_name, const char16_t* path,
                                         const RunControl* control, std::string* output, char16_t* message,
                                         size_t capacity) noexcept;

}  // namespace tarnwick
