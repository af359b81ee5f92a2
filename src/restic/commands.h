// The restic commands the plug-in runs (all but dump, see restic/dump.h).
// Each takes the restic path, the repository access (null only for the
// version query), a run control (may be null) and a message buffer that gets
// restic's message when the run fails.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "restic/restic_types.h"
#include "support/find_data.h"

namespace tarnwick {

struct SnapshotList;
struct SnapshotIndex;
enum class IndexStatus : uint32_t;

// Restic's form of a path inside a snapshot, UTF-8, at most 3072 bytes.
inline constexpr size_t kResticPathCapacity = 3073;
// 64 lowercase hexadecimal characters and the NUL.
inline constexpr size_t kRepositoryIdCapacity = 65;

// Bounds of the stdout kept whole by the commands without a line sink: far
// above anything restic prints for them, so that only a broken or foreign
// program reaches one, and the run then ends instead of filling the host's
// memory. restic 0.18 writes about 0.7 KiB per snapshot (with its summary),
// so 256 MiB holds 100,000 snapshots at 2.6 KiB each (long path, tag and
// exclude lists); an `ls` line of one folder entry takes about 300 bytes.
inline constexpr size_t kVersionOutputLimit = size_t{1} << 20;
inline constexpr size_t kConfigOutputLimit = size_t{1} << 20;
inline constexpr size_t kSnapshotsOutputLimit = size_t{256} << 20;
inline constexpr size_t kFolderOutputLimit = size_t{512} << 20;

// A short or full snapshot id: 1 to 64 hexadecimal characters.
[[nodiscard]] bool is_snapshot_id(const char* id) noexcept;

// A server or share name of a network-share path: printable, none of
// :*?"<>|, and not only dots and blanks.
[[nodiscard]] bool is_share_component(std::string_view name) noexcept;

// A leading "\\server\share" of `text`, followed by a separator or the end,
// both names share components.
struct SharePrefix {
  std::string_view server;
  std::string_view share;
  size_t length = 0;  // "\\server\share"
};
[[nodiscard]] bool read_share_prefix(std::string_view text, SharePrefix* prefix) noexcept;

// The host's form (backslashes) to restic's ("/" first, "/" between
// components, a leading network-share prefix kept). `out` holds
// kResticPathCapacity bytes. False when the result would not fit, the
// path is not valid UTF-16 or a component is "." or "..".
[[nodiscard]] bool to_restic_path(const char16_t* path, char* out) noexcept;

// `restic --json version`: major * 1000000 + minor * 1000 + patch.
// Status 8 (with restic's stdout as message) for a restic older than 0.17.0.
[[nodiscard]] ResticStatus query_restic_version(const char16_t* restic_path, const RunControl* control,
                                                uint32_t* version, char16_t* message,
                                                size_t capacity) noexcept;

// `restic cat config`: the repository id into `id` (kRepositoryIdCapacity bytes).
[[nodiscard]] ResticStatus read_repository_id(const char16_t* restic_path, const RepositoryAccess* access,
                                              const RunControl* control, char* id, char16_t* message,
                                              size_t capacity) noexcept;

// `restic snapshots`: a new SnapshotList (the caller owns it) with its read time.
[[nodiscard]] ResticStatus list_snapshots(const char16_t* restic_path, const RepositoryAccess* access,
                                          const RunControl* control, const char* time_format,
                                          SnapshotList** list, char16_t* message, size_t capacity) noexcept;

// `restic ls` of one folder: its records in restic's order. When the path is
// not a folder, status 9 and `exists_as_file` tells whether it is a file.
[[nodiscard]] ResticStatus list_folder(const char16_t* restic_path, const RepositoryAccess* access,
                                       const char* snapshot_id, const char16_t* folder,
                                       const RunControl* control, std::vector<FindData>* records,
                                       bool* exists_as_file, char16_t* message, size_t capacity) noexcept;

// `restic ls` of the whole snapshot, each line fed to `index`, which is
// finished on success. `index_status` gets the index's last result (3: over
// its budget).
[[nodiscard]] ResticStatus list_whole_snapshot(const char16_t* restic_path, const RepositoryAccess* access,
                                               const char* snapshot_id, const RunControl* control,
                                               SnapshotIndex* index, IndexStatus* index_status, char16_t* message,
                                               size_t capacity) noexcept;

// `restic find` of one file's versions on one host: restic's whole stdout,
// NUL-terminated, into `output`. Status 3 beyond 16 MiB.
[[nodiscard]] ResticStatus find_versions(const char16_t* restic_path, const RepositoryAccess* access,
                                         const char* host_name, const char16_t* path,
                                         const RunControl* control, std::string* output, char16_t* message,
                                         size_t capacity) noexcept;

}  // namespace tarnwick
