// Extracting a file with `restic dump`, and writing generated files, through a
// temporary file next to the target that replaces it only when complete.
#pragma once
#include <cstddef>
#include <cstdint>

#include "restic/restic_types.h"

namespace tarnwick {

// Bytes written so far; non-zero cancels the copy.
using CopyProgress = int (*)(uint64_t bytes_written, void* context);

// Asked once restic has ended well when what it wrote has the shape of the tar
// archive `restic dump` writes for a folder (an empty folder included): ok when
// the path is a file after all; any other status is the copy's, which then
// leaves the target as it was.
using ArchiveCheck = ResticStatus (*)(void* context);

// `file_time` is a FILETIME count for the target's last-write time; 0 and
// kUnknownTime (support/find_data.h) mean none. `inactivity_limit_ms` counts
// from restic's last output; 0 means none. Without `archive_check` whatever
// restic wrote is taken.
[[nodiscard]] ResticStatus dump_file(const char16_t* restic_path, const RepositoryAccess* access,
                                     const char* snapshot_id, const char16_t* path,
                                     const char16_t* target_path, bool overwrite, uint64_t file_time,
                                     uint32_t inactivity_limit_ms, CopyProgress progress,
                                     void* progress_context, char16_t* message, size_t capacity,
                                     ArchiveCheck archive_check = nullptr, void* check_context = nullptr) noexcept;

// Status 0, 1 (no target or no bytes), 3 or 10.
[[nodiscard]] ResticStatus write_file_from_memory(const char16_t* target_path, const void* bytes,
                                                  size_t count, bool overwrite, uint64_t file_time) noexcept;

}  // namespace tarnwick
