// The view tree of a SnapshotList (hosts, ids, snapshots, tags), the folder
// names it uses, and the resolution of a path below a repository against it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "snapshots/snapshot_list.h"
#include "support/compact_records.h"
#include "support/find_data.h"
#include "support/status.h"
#include "support/time_format.h"
#include "support/timestamp.h"

namespace tarnwick {

struct ViewNode {
  std::string name;                  // UTF-8; empty for the root
  uint64_t newest_time = 0;          // FILETIME (UTC); 0 for a folder without entries
  const char* snapshot_id = nullptr; // set for an entry: borrowed from SnapshotList::ids
  ViewNode* parent = nullptr;
  std::vector<std::unique_ptr<ViewNode>> children;  // sorted by name (strcmp) once built
  const ViewNode* latest_target = nullptr;          // "latest" nodes only
};

inline constexpr std::string_view kLatestName = "latest";
inline constexpr std::string_view kLatestArrowPrefix = "latest \xE2\x86\x92 ";  // "latest → "

// The folder name for a host name or a tag (null counts as empty). Throws std::bad_alloc.
std::string folder_name_from_text(const char* text);

// Builds list->tree, list->ids and list->snapshots from items sorted oldest
// first. Returns 0, or 2 when memory ran out.
[[nodiscard]] int build_snapshot_views(const SnapshotItem* items, size_t count, const char* format,
                                       SnapshotList* list) noexcept;

// Exact name first, then the first ASCII-case-insensitive match; none in an entry.
const ViewNode* find_child(const ViewNode* folder, std::string_view name) noexcept;

enum class ResolutionKind : int { view_folder = 0, snapshot = 1, summary_file = 2, repository_id = 3, not_found = 4 };

enum class UncKind : int { none = 0, snapshot_top = 1, server_list = 2, share_path = 3, too_long = 4 };

inline constexpr size_t kPathBufferUnits = 1024;

struct PathResolution {
  ResolutionKind kind = ResolutionKind::view_folder;
  CompactRecords view_records;     // a listed view folder
  std::vector<FindData> records;  // the UNC server/share folders
  char snapshot_id[kSnapshotIdCapacity] = {};
  // Below the snapshot entry: empty or starting with '\'. Rewritten into a
  // restic share path ("/\\server\share\...") for unc_kind share_path.
  std::u16string snapshot_path;
  std::string content;  // summary file bytes
  uint64_t content_time = 0;
  UncKind unc_kind = UncKind::none;
  uint64_t snapshot_time = 0;
};

[[nodiscard]] ResticStatus resolve_view_path(const SnapshotList* list, std::u16string_view rest, bool want_listing,
                                             char csv_separator, PathResolution* resolution) noexcept;

// False when no snapshot list, whatever it held, would resolve `rest`: the
// name fits neither the views, the folder names made with `time_format` nor
// the summary files, or it names no entry of a snapshot (see resolve_view_path).
[[nodiscard]] bool could_resolve_view_path(std::u16string_view rest, const char* time_format) noexcept;

// Records of one view folder; at the root also the three summary files.
// Returns ok or out_of_memory.
[[nodiscard]] ResticStatus list_view_folder(const ViewNode* node, bool at_root, bool csv_made, uint64_t csv_size,
                                            uint64_t json_size, uint64_t file_time,
                                            CompactRecords* records) noexcept;

}  // namespace tarnwick
