// The information text of one snapshot, shown by "properties".
#pragma once
#include <cstddef>
#include <cstdint>

#include "snapshots/snapshot_list.h"
#include "snapshots/text_buffer.h"

namespace tarnwick {

// A duration in 100 ns units: "59.9 s", "2 min 5 s" or "1 h 0 min"; tenths
// are cut off, not rounded. Returns `out`.
char* format_duration(uint64_t duration, char* out, size_t capacity) noexcept;

// UTF-8 lines ending in '\n'; none when the id is not in the list or memory ran out.
UniqueText describe_snapshot(const SnapshotList* list, const char* id) noexcept;

}  // namespace tarnwick
