// SnapshotIndex: every entry of one snapshot, from `restic ls` of the whole snapshot.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tarnwick {

struct SnapshotIndex;
SnapshotIndex* index_create(uint64_t budget);
uint64_t index_cost(const SnapshotIndex* index);
uint64_t index_entry_count(const SnapshotIndex* index);
void index_free(SnapshotIndex* index);

}  // namespace tarnwick
