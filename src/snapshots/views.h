// The view tree of a SnapshotList (hosts, ids, snapshots, tags), the folder
// names it uses, and the resolution of a path below a repository against it.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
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

// One folder or snapshot entry of the views. Nodes, their names and their
// child arrays live in the ViewTree, not in allocations of their own: a tag
// folder of one snapshot (the folder and its entry) takes about 150 bytes. A
// folder that holds snapshots by time keeps its newest entry in `latest`; its
// "latest" entry and the two arrow entries are made from it when the folder
// is listed or a path names one of them.
struct ViewNode {
  const char* name_text = "";          // UTF-8, NUL-terminated, in the tree's pool; "" for the root
  const char* snapshot_id = nullptr;   // set for an entry: borrowed from SnapshotList::ids
  uint64_t newest_time = 0;            // FILETIME (UTC); 0 for a folder without entries
  ViewNode* parent = nullptr;
  ViewNode** child_array = nullptr;    // sorted by name (strcmp) once built
  uint32_t child_count = 0;
  uint32_t name_length = 0;
  const ViewNode* latest = nullptr;    // folders by time: the newest entry

  [[nodiscard]] std::string_view name() const { return {name_text, name_length}; }
  // The stored children; without the "latest" and arrow entries.
  [[nodiscard]] std::span<ViewNode* const> children() const { return {child_array, child_count}; }
};

// Copies of names, NUL-terminated, in blocks that never move.
class NamePool {
 public:
  // Throws std::bad_alloc.
  const char* add(std::string_view text);
  [[nodiscard]] size_t bytes() const { return blocks_.size() * kBlockBytes; }

 private:
  static constexpr size_t kBlockBytes = size_t{64} << 10;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = kBlockBytes;
};

struct ViewTree {
  std::deque<ViewNode> nodes;  // nodes.front() is the root
  NamePool names;
  std::vector<ViewNode*> child_list;  // every folder's children, one range each

  [[nodiscard]] const ViewNode* root() const { return nodes.empty() ? nullptr : &nodes.front(); }
  // The heap bytes the tree takes.
  [[nodiscard]] size_t bytes() const {
    return nodes.size() * sizeof(ViewNode) + names.bytes() + child_list.capacity() * sizeof(ViewNode*);
  }
};

// A folder's entry as listed: a stored child, or "latest" or an arrow entry,
// which lead to `node`, the folder's newest entry.
struct ViewEntry {
  std::string_view name;
  const ViewNode* node;
  uint64_t newest_time;
};

// Every entry of `folder` sorted by name (strcmp), the "latest" and arrow
// entries among them. `arrow_names` holds the arrow entries' names the views
// point into. Throws std::bad_alloc.
std::vector<ViewEntry> view_entries(const ViewNode* folder, std::array<std::string, 2>* arrow_names);

inline constexpr std::string_view kLatestName = "latest";
inline constexpr std::string_view kLatestArrowPrefix = "latest \xE2\x86\x92 ";  // "latest → "

// The folder name for a host name or a tag (null counts as empty). Throws std::bad_alloc.
std::string folder_name_from_text(const char* text);

// Builds list->tree, list->ids and list->snapshots from items sorted oldest
// first. Returns 0, or 2 when memory ran out.
[[nodiscard]] int build_snapshot_views(const SnapshotItem* items, size_t count, const char* format,
                                       SnapshotList* list) noexcept;

// Exact name first, then the first ASCII-case-insensitive match in name
// order; none in an entry. "latest" and the arrow entries give the folder's
// newest entry.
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
