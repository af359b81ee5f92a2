// Network-share paths in snapshots: a snapshot of \\server\share\dir holds
// the entry "\\server\share" at its top, which no Windows name can show; the
// shares are shown under a virtual folder UNC\server\share instead.
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

#include "snapshots/snapshot_list.h"
#include "support/status.h"

namespace tarnwick {

struct PathResolution;

inline constexpr size_t kMaxShareLines = 1024;

// One line of a snapshot's paths that names a network share.
struct ShareLine {
  std::string_view line;
  std::string_view server;
  std::string_view share;
  size_t prefix_length;  // "\\server\share"
};

// Reads a network-share line: "\\server\share" followed by "/", "\" or the end.
[[nodiscard]] bool parse_share_line(std::string_view line, ShareLine* share_line) noexcept;

// The first share line of the snapshot whose server and share (when given)
// match exactly, else the first matching them ASCII-case-insensitively.
[[nodiscard]] bool find_share_line(const Snapshot& snapshot, std::optional<std::string_view> server,
                                   std::optional<std::string_view> share, ShareLine* found) noexcept;

struct UncPath {
  std::optional<std::string_view> server;
  std::optional<std::string_view> share;
  std::string_view rest;  // after the last component taken: empty or starting with "/"
};

// A restic path "/UNC[/server[/share[/rest]]]" (UNC in any letter case).
[[nodiscard]] bool parse_unc_path(std::string_view restic_path, UncPath* path) noexcept;

using ShareNameSink = void (*)(const char* name, size_t length, void* context);

// The servers (for "/UNC") or a server's shares (for "/UNC/server") of the
// snapshot, each once regardless of letter case; returns how many. `sink` may be null.
size_t list_share_names(const SnapshotList* list, const char* snapshot_id, std::string_view restic_path,
                        ShareNameSink sink, void* context) noexcept;

// The last step of resolving a path at or inside a snapshot: sets
// snapshot_time and unc_kind, and maps UNC\server\share\... to restic's path.
[[nodiscard]] ResticStatus map_snapshot_path(const SnapshotList* list, bool want_listing,
                                             PathResolution* resolution) noexcept;

}  // namespace tarnwick
