// SnapshotIndex: every entry of one snapshot, from `restic ls` of the whole
// snapshot, in flat arrays with 32-bit indexes and a memory budget.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "snapshots/folder_listing.h"
#include "support/find_data.h"
#include "support/status.h"

namespace tarnwick {

// The state of an index; once not ok, every later call returns it.
enum class IndexStatus : uint32_t {
  ok = 0,
  malformed = 1,      // a line that is not a JSON object, or a node without a usable "path"
  out_of_memory = 2,
  too_large = 3,      // over the budget, the 32-bit limits, or more than one array can hold
};

struct SnapshotIndex;

// An empty index holding the root folder; null when `budget` (0: no limit)
// cannot hold the first reservation or memory ran out.
SnapshotIndex* index_create(uint64_t budget);

// Adds one line of `ls --json` output of the whole snapshot. Lines that are
// not nodes, and nodes whose folder did not come before them, are skipped.
[[nodiscard]] IndexStatus index_add_line(SnapshotIndex* index, const char* line, size_t length) noexcept;

// Ends building and makes the child groups; look-ups need a finished index.
[[nodiscard]] IndexStatus index_finish(SnapshotIndex* index) noexcept;

// The entry of a folder given in restic form ("/", "/C/Users"), or -1.
int64_t index_find_folder(const SnapshotIndex* index, std::string_view path) noexcept;

uint64_t index_child_count(const SnapshotIndex* index, uint64_t entry) noexcept;
// The n-th child of `entry` in input order; all zero when out of range or not
// finished. The name points into the index.
NodeInfo index_child(const SnapshotIndex* index, uint64_t entry, uint64_t n) noexcept;
// The entry index of that child, for walking the tree; -1 when out of range.
int64_t index_child_entry(const SnapshotIndex* index, uint64_t entry, uint64_t n) noexcept;

[[nodiscard]] IndexStatus index_status(const SnapshotIndex* index) noexcept;
[[nodiscard]] bool index_children_sorted(const SnapshotIndex* index) noexcept;

// Entries without the root.
uint64_t index_entry_count(const SnapshotIndex* index);
// Reserved bytes, the figure used against the budget and by the cache.
uint64_t index_cost(const SnapshotIndex* index);
void index_free(SnapshotIndex* index);

// Lists the folder `restic_path` (restic form) from a finished index: ok,
// path_not_found or out_of_memory; `records` stays empty on failure.
[[nodiscard]] ResticStatus list_index_folder(const SnapshotIndex* index, std::string_view restic_path,
                                             std::vector<FindData>* records) noexcept;

// The same for a path below the snapshot in the host's form (backslashes,
// NUL-terminated; null or empty is the top folder). invalid_argument when the
// path has no restic form.
[[nodiscard]] ResticStatus list_folder_from_index(const SnapshotIndex* index, const char16_t* path,
                                                  std::vector<FindData>* records) noexcept;

}  // namespace tarnwick
