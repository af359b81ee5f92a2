/*
 * Resolves paths against data already in memory, in two steps that fit together. The first walks
 * the view tree one component at a time until a node carries a snapshot id and returns the unread
 * rest of the path. The second takes a path of that kind, splits it into parent and name, finds
 * the parent in a finished index and picks the child by exact name. Names are converted from
 * UTF-16 to UTF-8 on the stack before they are compared.
 */
#include "snapshots/snapshot_fields.h"

#include <cstring>

#include "restic/restic_path.h"
#include "snapshots/paths_in_snapshot.h"
#include "snapshots/views.h"
#include "support/text.h"

namespace tarnwick {
namespace {

constexpr size_t kComponentUnits = 259;
// One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair four for its two units, so
// 3 * 259 + 1 = 778 bytes hold the longest name and its terminator.
constexpr size_t kComponentBytes = 3 * kComponentUnits + 1;

// The child of `folder` named `name`: by halves when the index kept restic's
// sorted order, else the first exact match.
[[nodiscard]] bool find_index_child(const SnapshotIndex* index, uint64_t folder, std::string_view name,
                                    NodeInfo* node) noexcept {
  uint64_t count = index_child_count(index, folder);
  if (index_children_sorted(index)) {
    uint64_t low = 0, high = count;
    while (low < high) {
      uint64_t middle = low + (high - low) / 2;
      NodeInfo child = index_child(index, folder, middle);
      int order = std::string_view(child.name ? child.name : "").compare(name);
      if (order == 0) {
        *node = child;
        return true;
      }
      if (order < 0)
        low = middle + 1;
      else
        high = middle;
    }
    return false;
  }
  for (uint64_t n = 0; n < count; ++n) {
    NodeInfo child = index_child(index, folder, n);
    if (child.name && name == child.name) {
      *node = child;
      return true;
    }
  }
  return false;
}

}  // namespace

bool find_view_entry(const SnapshotList* list, std::u16string_view rest, const Snapshot** snapshot,
                     std::u16string_view* below, const ViewNode** folder) noexcept {
  const ViewNode* node = snapshot_list_tree(list);
  if (folder) *folder = nullptr;
  if (!node || !snapshot || !below) return false;
  size_t at = 0;
  for (;;) {
    while (at < rest.size() && rest[at] == u'\\') ++at;
    // Runs of backslashes count as one and a trailing one is ignored, so "\a\" names the same
    // folder as "\a".
    if (at == rest.size()) {  // a folder of the views
      if (folder) *folder = node;
      return false;
    }
    size_t end = rest.find(u'\\', at);
    if (end == std::u16string_view::npos) end = rest.size();
    char name[kComponentBytes];
    if (end - at > kComponentUnits) return false;
    std::ptrdiff_t length = utf16_to_utf8(rest.substr(at, end - at), name, sizeof name);
    if (length <= 0) return false;
    node = find_child(node, std::string_view(name, static_cast<size_t>(length)));
    if (!node) return false;
    // The rest keeps its leading backslash: when X is the snapshot in "\snapshots\X\C\a", `below`
    // becomes "\C\a".
    if (node->snapshot_id) {
      *snapshot = find_snapshot(list, node->snapshot_id);
      *below = rest.substr(end);
      return *snapshot != nullptr;
    }
    at = end;
  }
}

bool find_index_entry(const SnapshotIndex* index, std::u16string_view path, NodeInfo* node) noexcept {
  // An exception leaving a noexcept function would end the process.
  try {
    SplitPath split;
    if (!node || !split_in_snapshot(path, &split)) return false;
    char folder_path[kResticPathCapacity];
    char name[kComponentBytes];
    if (!to_restic_path(split.parent.c_str(), folder_path) || split.name.size() > kComponentUnits) return false;
    std::ptrdiff_t length = utf16_to_utf8(split.name, name, sizeof name);
    if (length <= 0) return false;
    int64_t folder = index_find_folder(index, folder_path);
    return folder >= 0 &&
           find_index_child(index, static_cast<uint64_t>(folder), std::string_view(name, static_cast<size_t>(length)),
                            node);
  } catch (...) {  // std::bad_alloc from the split
    return false;
  }
}

}  // namespace tarnwick
