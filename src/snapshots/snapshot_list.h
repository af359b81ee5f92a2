// SnapshotList: restic's snapshot list, parsed, with its view tree.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tarnwick {

struct SnapshotList;
void free_snapshot_list(SnapshotList* list);

}  // namespace tarnwick
