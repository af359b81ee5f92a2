// Paths inside a snapshot in the host's form (backslashes): the parent/name
// split and the "is this a file?" question asked of a whole-snapshot index.
#pragma once
#include <string>
#include <string_view>

namespace tarnwick {

struct SnapshotIndex;

struct SplitPath {
  std::u16string parent;  // e.g. \C\Users
  std::u16string name;    // e.g. a.txt
};

// Splits off the last component; trailing backslashes are ignored. False when
// the name or the parent would be empty (a path of one component).
[[nodiscard]] bool split_parent(std::u16string_view path, SplitPath* out) noexcept;

// As split_parent, but a path of one component has the snapshot's top folder
// ("\\") as parent. False only when the path names the top folder itself.
[[nodiscard]] bool split_in_snapshot(std::u16string_view path, SplitPath* out) noexcept;

// True when `path` (below the snapshot) names a file, not a folder, in the
// finished index. Names compare case-sensitively.
[[nodiscard]] bool is_file_in_listing(const SnapshotIndex* index, std::u16string_view path) noexcept;

}  // namespace tarnwick
