// The versions of one file across the snapshots of its host, from
// `restic find --json`: distinct versions, their entry names in the versions
// folder, the search pattern and the version information text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/status.h"
#include "support/timestamp.h"

namespace tarnwick {

inline constexpr size_t kVersionIdCapacity = 65;      // up to 64 characters and the NUL
inline constexpr size_t kVersionTypeCapacity = 16;    // types are shorter than 16 bytes
inline constexpr size_t kFindPatternCapacity = 9219;  // 3072 bytes, each escaped to 3, and the NUL
inline constexpr size_t kVersionTextCapacity = 8192;
inline constexpr size_t kVersionsShownInText = 25;

struct Version {
  const char* name = nullptr;  // entry name (UTF-8, at most 255 UTF-16 units), in VersionList::names
  uint64_t size = 0;
  Timestamp modified{};
  char type[kVersionTypeCapacity] = {};
  char snapshot_id[kVersionIdCapacity] = {};  // the last snapshot of its group, in sort order
  uint64_t snapshot_count = 0;
};

// One element of restic's answer that held the file.
struct VersionSnapshot {
  char id[kVersionIdCapacity] = {};
  uint64_t version = 0;  // index into VersionList::versions
};

// One search result. Move-only: the versions' names point into `names`.
struct VersionList {
  VersionList() = default;
  VersionList(VersionList&&) noexcept = default;
  VersionList& operator=(VersionList&&) noexcept = default;
  VersionList(const VersionList&) = delete;
  VersionList& operator=(const VersionList&) = delete;

  std::vector<Version> versions;          // by modified time, size, type
  std::vector<VersionSnapshot> snapshots;  // in restic's output order
  std::vector<char> names;                 // every entry name, NUL-terminated
};

enum class FindParse : int { ok = 0, malformed = 1, out_of_memory = 2, nothing_found = 3 };

// Reads restic's `find --json` answer for the file `restic_path`. With
// `current_snapshot_id`, the answer must hold the file in that snapshot.
// `time_format` names the entries (null or invalid: the default format).
[[nodiscard]] FindParse parse_find_output(std::string_view output, std::string_view restic_path,
                                          const char* current_snapshot_id, const char* time_format,
                                          VersionList* list) noexcept;

// 0 -> ok, 1 -> unexpected_output, 2 -> out_of_memory, 3 -> path_not_found.
[[nodiscard]] ResticStatus find_parse_status(FindParse result) noexcept;

// The pattern for `restic find`: the restic path with "*", "?" and "["
// escaped as "[*]", "[?]", "[[]", and a leading "/\\" (a network share) as
// "/*/*/". Returns its length, or 0 when it does not fit `capacity` with its NUL.
size_t make_find_pattern(std::string_view restic_path, char* out, size_t capacity) noexcept;

// The listing-cache key of a remembered search: "%u:%s\n%s" with the host
// name's length in bytes, the host name and the restic path. Throws std::bad_alloc.
std::string version_cache_key(std::string_view host_name, std::string_view restic_path);

// Finds the time of a snapshot in the repository's snapshot list.
using SnapshotTimeLookup = bool (*)(void* context, const char* snapshot_id, Timestamp* time);

// The information text of version `index` of `list` (at most 8191 bytes):
// its time, size, type and the first 25 snapshots that hold it, dated
// through `lookup` (may be null). False when out of memory or out of range.
[[nodiscard]] bool build_version_text(const VersionList& list, size_t index, const char* file_name,
                                      SnapshotTimeLookup lookup, void* lookup_context, std::string* text) noexcept;

}  // namespace tarnwick
