// What a file manager's columns show of an entry below a repository, found in
// what is cached only: the snapshot of a view entry, an entry of a snapshot's
// index. Nothing here runs restic.
#pragma once
#include <string_view>

#include "snapshots/folder_listing.h"
#include "snapshots/snapshot_index.h"
#include "snapshots/snapshot_list.h"

namespace tarnwick {

struct ViewNode;

// Walks `rest` (the host path below the repository, "\snapshots\2024-...")
// through the view tree. True when it reaches a snapshot entry: `snapshot` is
// its record and `below` what follows the entry ("" or "\C\..."). Summary
// files and unknown names give false; so do folders of the views, which
// `folder` (when given) then names.
[[nodiscard]] bool find_view_entry(const SnapshotList* list, std::u16string_view rest, const Snapshot** snapshot,
                                   std::u16string_view* below, const ViewNode** folder = nullptr) noexcept;

// The entry of the finished index that `path` (below the snapshot, host form)
// names, folder or file; false when there is none. Names compare exactly.
[[nodiscard]] bool find_index_entry(const SnapshotIndex* index, std::u16string_view path, NodeInfo* node) noexcept;

}  // namespace tarnwick
