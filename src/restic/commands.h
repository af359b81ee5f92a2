// The restic commands that need no snapshot parser: the version query and the
// repository id (the listings are in snapshots/restic_listing.h, dump in
// restic/dump.h). Each takes the restic path, the repository access (null
// only for the version query), a run control (may be null) and a message
// buffer that gets restic's message when the run fails.
#pragma once
#include <cstddef>
#include <cstdint>

#include "restic/restic_path.h"
#include "restic/restic_types.h"

namespace tarnwick {

// Bounds of the stdout kept whole by the commands without a line sink: far
// above anything restic prints for them, so that only a broken or foreign
// program reaches one, and the run then ends instead of filling the host's
// memory. restic 0.18 writes about 0.7 KiB per snapshot (with its summary),
// so 256 MiB holds 100,000 snapshots at 2.6 KiB each (long path, tag and
// exclude lists). A folder's `ls` is read line by line (kFolderRecordsLimit).
inline constexpr size_t kVersionOutputLimit = size_t{1} << 20;
inline constexpr size_t kConfigOutputLimit = size_t{1} << 20;
inline constexpr size_t kSnapshotsOutputLimit = size_t{256} << 20;

// `restic --json version`: major * 1000000 + minor * 1000 + patch.
// Status 8 (with restic's stdout as message) for a restic older than 0.17.0.
[[nodiscard]] ResticStatus query_restic_version(const char16_t* restic_path, const RunControl* control,
                                                uint32_t* version, char16_t* message,
                                                size_t capacity) noexcept;

// `restic cat config`: the repository id into `id` (kRepositoryIdCapacity bytes).
[[nodiscard]] ResticStatus read_repository_id(const char16_t* restic_path, const RepositoryAccess* access,
                                              const RunControl* control, char* id, char16_t* message,
                                              size_t capacity) noexcept;

}  // namespace tarnwick
