/*
 * Splits backslash paths by searching from the end, and decides whether a path is a file by
 * listing its parent from the index and looking for the name there.
 */
#include "snapshots/paths_in_snapshot.h"

#include <new>
#include <vector>

#include "snapshots/snapshot_index.h"
#include "support/find_data.h"

namespace tarnwick {

bool split_parent(std::u16string_view path, SplitPath* out) noexcept {
  if (out == nullptr) return false;
  size_t end = path.find_last_not_of(u'\\');
  if (end == std::u16string_view::npos) return false;
  path = path.substr(0, end + 1);
  size_t separator = path.rfind(u'\\');
  if (separator == std::u16string_view::npos) return false;
  std::u16string_view name = path.substr(separator + 1);
  // Skips a whole run of separators: in \C\\a.txt the last one is at 3 and the parent ends at 1,
  // which gives \C and a.txt.
  size_t parent_end = path.find_last_not_of(u'\\', separator);
  if (parent_end == std::u16string_view::npos) return false;
  try {
    out->parent.assign(path.substr(0, parent_end + 1));
    out->name.assign(name);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool split_in_snapshot(std::u16string_view path, SplitPath* out) noexcept {
  if (out == nullptr) return false;
  if (split_parent(path, out)) return true;
  size_t first = path.find_first_not_of(u'\\');
  if (first == std::u16string_view::npos) return false;
  size_t last = path.find_last_not_of(u'\\');
  try {
    out->parent = u"\\";
    out->name.assign(path.substr(first, last + 1 - first));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool is_file_in_listing(const SnapshotIndex* index, std::u16string_view path) noexcept {
  SplitPath split;
  if (!split_in_snapshot(path, &split)) return false;
  std::vector<FindData> records;
  // A parent that cannot be listed counts as "not a file", so false does not prove that a folder
  // exists.
  if (list_folder_from_index(index, split.parent.c_str(), &records) != ResticStatus::ok) return false;
  for (const FindData& record : records) {
    if ((record.attributes & kAttributeDirectory) == 0 && split.name == record.file_name) return true;
  }
  return false;
}

}  // namespace tarnwick
