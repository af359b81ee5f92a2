// For tests only: puts a SnapshotIndex at the edge of its 32-bit limits
// without the gigabytes a snapshot of that size would take.
#pragma once
#include <cstdint>

#include "snapshots/snapshot_index.h"

namespace tarnwick {

// Sets the entry count (the root included) and the name pool's length as if
// that many entries and name bytes had been added; the arrays keep their size.
// Only lines the index refuses may follow, and a finish it refuses: anything it
// accepted would be written or read past the arrays.
void index_assume_filled(SnapshotIndex* index, uint64_t count, uint64_t names_length) noexcept;

}  // namespace tarnwick
