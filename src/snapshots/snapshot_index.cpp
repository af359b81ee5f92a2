/*
 * Builds a snapshot's tree from lines of JSON and then answers look-ups in it. Creation stores the
 * root as entry 0; each node line appends an entry that refers to its parent by index and to its
 * name by offset in a shared pool, with a stack of open folders supplying the parent. Finishing
 * drops that stack and groups the entries by parent, and until then look-ups find nothing. The
 * first failure stays in the status and stops further adding and finishing.
 */
#include "snapshots/snapshot_index.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "restic/restic_path.h"
#include "snapshots/snapshot_index_testing.h"
#include "support/json_reader.h"

namespace tarnwick {

namespace {

// References are indexes and offsets rather than pointers, so the arrays may move when they grow.
// The 64-bit is_dir fills the struct to 4 + 4 + 5 * 8 = 48 bytes without padding.
struct IndexEntry {
  uint32_t parent;
  uint32_t name_offset;
  uint64_t size;
  uint64_t mtime;
  uint64_t atime;
  uint64_t ctime;
  uint64_t is_dir;
};
static_assert(sizeof(IndexEntry) == 48);

// The open folders form one chain, each path a prefix of the next, which is why a single path
// buffer serves them all. With "/C" and "/C/Users" open, current_path holds "/C/Users" and the
// lengths are 2 and 8.
struct alignas(8) OpenFolder {  // 16 bytes in both bitnesses
  uint64_t path_length;  // its path is the first path_length bytes of current_path
  uint32_t entry;
};
static_assert(sizeof(OpenFolder) == 16);

constexpr uint64_t kHeaderCost = 128;
constexpr uint64_t kFirstCapacity = 64;
constexpr uint64_t kMaxCount = 0xFFFFFFFF;  // entry indexes are 32-bit
constexpr uint64_t kMaxNames = 0xFFFFFFFF;  // name offsets are 32-bit
constexpr uint64_t kMaxArrayBytes = PTRDIFF_MAX;

}  // namespace

struct SnapshotIndex {
  uint64_t budget = 0;
  IndexStatus status = IndexStatus::ok;
  bool finished = false;
  bool children_sorted = false;

  IndexEntry* entries = nullptr;
  uint64_t count = 0;
  uint64_t entries_capacity = 0;

  char* names = nullptr;
  uint64_t names_length = 0;
  uint64_t names_capacity = 0;

  // The path buffer and the stack live only while lines are added; index_finish frees them.
  char* current_path = nullptr;
  uint64_t current_path_capacity = 0;

  OpenFolder* folder_stack = nullptr;
  uint64_t depth = 0;
  uint64_t stack_capacity = 0;

  // The children of entry e are child_list[child_start[e]] up to, but not including,
  // child_list[child_start[e + 1]]. The extra element closes the last group.
  uint32_t* child_start = nullptr;  // count + 1 elements
  uint32_t* child_list = nullptr;   // count elements
};

namespace {

IndexStatus fail(SnapshotIndex* index, IndexStatus status) noexcept {
  index->status = status;
  return status;
}

// Makes room for `needed` elements in `array`: the capacity (64 when empty)
// doubles until it suffices, within the budget.
template <typename T>
[[nodiscard]] bool reserve(SnapshotIndex* index, T*& array, uint64_t& capacity, uint64_t needed) noexcept {
  if (needed <= capacity) return true;
  constexpr uint64_t size = sizeof(T);
  uint64_t grown = capacity == 0 ? kFirstCapacity : capacity;
  while (grown < needed && grown <= UINT64_MAX / 2) grown *= 2;
  // An array larger than the biggest object this process can hold never fits:
  // too large, not a passing shortage of memory. That is PTRDIFF_MAX, not
  // SIZE_MAX: the C runtime refuses anything larger, which in the 32-bit build
  // is every array from 2 GiB on.
  if (grown < needed || grown > kMaxArrayBytes / size) {
    fail(index, IndexStatus::too_large);
    return false;
  }
  // index_cost already contains the present capacity, so only the growth is added: going from 64
  // to 128 entries charges 64 * 48 = 3072 bytes. The old block that realloc may hold during a move
  // is not counted.
  if (index->budget != 0 && index_cost(index) + (grown - capacity) * size > index->budget) {
    fail(index, IndexStatus::too_large);
    return false;
  }
  // On failure realloc leaves the old block valid, so `array` changes only after success and
  // index_free can still release it. Elements are moved as raw bytes, so T must be trivially
  // copyable.
  void* moved = std::realloc(array, static_cast<size_t>(grown * size));
  if (moved == nullptr) {
    fail(index, IndexStatus::out_of_memory);
    return false;
  }
  array = static_cast<T*>(moved);
  capacity = grown;
  return true;
}

// Compares a name from the pool with a component that is not terminated.
int compare_name(const char* name, std::string_view component) noexcept {
  // The shorter length bounds the comparison and a prefix sorts first, "ab" before "abc". This is
  // the order strcmp gives, which the halving in find_child relies on.
  size_t name_length = std::strlen(name);
  int order = std::memcmp(name, component.data(), name_length < component.size() ? name_length : component.size());
  if (order != 0) return order;
  return name_length < component.size() ? -1 : name_length > component.size() ? 1 : 0;
}

const char* name_of(const SnapshotIndex* index, uint32_t entry) noexcept {
  return index->names + index->entries[entry].name_offset;
}

// The child of `folder` named `component`, or -1.
int64_t find_child(const SnapshotIndex* index, uint32_t folder, std::string_view component) noexcept {
  const uint32_t* first = index->child_list + index->child_start[folder];
  const uint32_t* last = index->child_list + index->child_start[folder + 1];
  if (index->children_sorted) {
    while (first < last) {
      const uint32_t* middle = first + (last - first) / 2;
      int order = compare_name(name_of(index, *middle), component);
      if (order == 0) return *middle;
      if (order < 0) {
        first = middle + 1;
      } else {
        last = middle;
      }
    }
    return -1;
  }
  for (; first < last; ++first) {
    if (compare_name(name_of(index, *first), component) == 0) return *first;
  }
  return -1;
}

// The entry of the folder that holds `path` (parent path `parent_length`
// bytes long), or -1 when that folder never arrived.
int64_t find_parent(SnapshotIndex* index, std::string_view path, size_t parent_length) noexcept {
  // A path such as "/C" lies directly in the root, so every open folder is closed.
  if (parent_length == 0) {
    index->depth = 0;
    return 0;
  }
  // Searches from the deepest open folder up and closes those below the match. With "/C", "/C/a"
  // and "/C/a/b" open, "/C/a/x" has parent length 4: length 6 is passed over, length 4 matches and
  // the depth becomes 2.
  for (uint64_t i = index->depth; i-- > 0;) {
    const OpenFolder& folder = index->folder_stack[i];
    if (folder.path_length > parent_length) continue;
    // The slash test keeps the match on a component boundary, so "/C/a" is not taken as an
    // ancestor of "/C/ab/x". The position is within the path because path_length is at most
    // parent_length here.
    if (path[folder.path_length] != '/' ||
        std::memcmp(index->current_path, path.data(), static_cast<size_t>(folder.path_length)) != 0) {
      continue;
    }
    // The nearest open ancestor is higher than the wanted parent, so the parent was never opened;
    // add_node then skips the node.
    if (folder.path_length < parent_length) return -1;
    index->depth = i + 1;
    return folder.entry;
  }
  return -1;
}

[[nodiscard]] IndexStatus add_node(SnapshotIndex* index, const JsonValue* node) noexcept {
  const char* path_text = json_string(json_member(node, "path"));
  if (path_text == nullptr) return fail(index, IndexStatus::malformed);
  const std::string_view path = path_text;
  // After this check the path has a slash and a non-empty last component, which the code below
  // relies on.
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return fail(index, IndexStatus::malformed);
  const size_t last_slash = path.rfind('/');

  const int64_t parent = find_parent(index, path, last_slash);
  if (parent < 0 || index->entries[parent].is_dir == 0) return IndexStatus::ok;
  if (index->count >= kMaxCount) return fail(index, IndexStatus::too_large);

  NodeInfo info = read_node(node);
  // Without a name in the node, the last path component is used: "/C/a.txt" gives "a.txt".
  const std::string_view name = info.name != nullptr ? std::string_view(info.name) : path.substr(last_slash + 1);
  const uint64_t names_length = index->names_length + name.size() + 1;
  if (names_length > kMaxNames) return fail(index, IndexStatus::too_large);
  // All room is reserved before anything is written, so a refusal leaves count and names_length at
  // the last complete entry. The pool limit is tested earlier, so the offset fits in 32 bits.
  if (!reserve(index, index->names, index->names_capacity, names_length)) return index->status;
  if (!reserve(index, index->entries, index->entries_capacity, index->count + 1)) return index->status;
  if (info.is_dir) {
    if (!reserve(index, index->current_path, index->current_path_capacity, path.size())) return index->status;
    if (!reserve(index, index->folder_stack, index->stack_capacity, index->depth + 1)) return index->status;
  }

  const uint32_t offset = static_cast<uint32_t>(index->names_length);
  std::memcpy(index->names + offset, name.data(), name.size());
  index->names[offset + name.size()] = '\0';
  index->names_length = names_length;

  const uint32_t entry = static_cast<uint32_t>(index->count);
  index->entries[entry] = IndexEntry{static_cast<uint32_t>(parent), offset, info.is_dir ? 0 : info.size,
                                     info.mtime, info.atime, info.ctime, info.is_dir ? 1u : 0u};
  // find_parent has set the depth to just above the parent, so this push replaces a sibling that
  // was open. Files are never pushed and cannot become parents.
  if (info.is_dir) {
    std::memcpy(index->current_path, path.data(), path.size());
    index->folder_stack[index->depth++] = OpenFolder{path.size(), entry};
  }
  ++index->count;
  return IndexStatus::ok;
}

}  // namespace

SnapshotIndex* index_create(uint64_t budget) {
  auto* index = new (std::nothrow) SnapshotIndex;
  if (index == nullptr) return nullptr;
  index->budget = budget;
  // The first blocks cost 64 * 48 + 64 bytes on top of the 128 for the header, so a budget other
  // than 0 must be at least 3264.
  if (!reserve(index, index->entries, index->entries_capacity, kFirstCapacity) ||
      !reserve(index, index->names, index->names_capacity, kFirstCapacity)) {
    index_free(index);
    return nullptr;
  }
  // The root is its own parent and its name is the empty string at offset 0 of the pool.
  index->entries[0] = IndexEntry{0, 0, 0, kNoTime, kNoTime, kNoTime, 1};
  index->names[0] = '\0';
  index->names_length = 1;
  index->count = 1;
  return index;
}

IndexStatus index_add_line(SnapshotIndex* index, const char* line, size_t length) noexcept {
  if (index == nullptr) return IndexStatus::malformed;
  if (index->status != IndexStatus::ok) return index->status;
  // Adding after the finish is a misuse that marks the index malformed for good, though its
  // finished groups stay readable.
  if (index->finished) return fail(index, IndexStatus::malformed);
  std::string_view text = trim_ls_line(std::string_view(line == nullptr ? "" : line, line == nullptr ? 0 : length));
  if (text.empty()) return IndexStatus::ok;
  JsonDocumentPtr document = json_parse_owned(text.data(), text.size());
  const JsonValue* object = json_root(document.get());
  if (object == nullptr || object->kind != JsonKind::object) return fail(index, IndexStatus::malformed);
  const char* type = json_string(json_member(object, "message_type"));
  // Output lines with another message type, or none, are passed over without an error.
  if (type == nullptr || std::strcmp(type, "node") != 0) return IndexStatus::ok;
  return add_node(index, object);
}

IndexStatus index_finish(SnapshotIndex* index) noexcept {
  if (index == nullptr) return IndexStatus::malformed;
  if (index->status != IndexStatus::ok) return index->status;
  if (index->finished) return IndexStatus::ok;
  // Freed before the budget test below, so that the building buffers no longer count against the
  // child arrays.
  std::free(index->current_path);
  index->current_path = nullptr;
  index->current_path_capacity = 0;
  std::free(index->folder_stack);
  index->folder_stack = nullptr;
  index->stack_capacity = 0;
  index->depth = 0;

  const uint64_t count = index->count;
  // child_start takes 4 * (count + 1) bytes and child_list 4 * count, together 8004 for 1000
  // entries. The temporary `next` is outside the budget.
  if (index->budget != 0 && index->budget < index_cost(index) + 8 * count + 4) {
    return fail(index, IndexStatus::too_large);
  }
  if (count + 1 > kMaxArrayBytes / sizeof(uint32_t)) return fail(index, IndexStatus::too_large);
  const size_t n = static_cast<size_t>(count);
  index->child_start = static_cast<uint32_t*>(std::calloc(n + 1, sizeof(uint32_t)));
  index->child_list = static_cast<uint32_t*>(std::malloc(n * sizeof(uint32_t)));
  auto* next = static_cast<uint32_t*>(std::malloc(n * sizeof(uint32_t)));
  // free accepts null, so one branch covers any mix of failed allocations. The pointers are
  // cleared because index_free and index_cost still look at them.
  if (index->child_start == nullptr || index->child_list == nullptr || next == nullptr) {
    std::free(next);
    std::free(index->child_start);
    std::free(index->child_list);
    index->child_start = index->child_list = nullptr;
    return fail(index, IndexStatus::out_of_memory);
  }

  // Counting pass: child_start[p + 1] counts the children of p, then a running
  // sum turns the counts into the start of each group.
  uint32_t* start = index->child_start;
  // Starts at 1, since the root would otherwise become its own child. If entries 1, 2 and 3 have
  // parents 0, 1 and 0, the counts are 0 2 1 0 0 and the running sum makes them 0 2 3 3 3.
  for (size_t e = 1; e < n; ++e) ++start[index->entries[e].parent + 1];
  for (size_t p = 0; p < n; ++p) start[p + 1] += start[p];
  std::memcpy(next, start, n * sizeof(uint32_t));
  // `next` holds the write position of each group while `start` stays intact. Going through
  // entries in ascending order keeps input order within a group; the example gives the list 1, 3,
  // 2.
  for (size_t e = 1; e < n; ++e) index->child_list[next[index->entries[e].parent]++] = static_cast<uint32_t>(e);
  std::free(next);

  bool sorted = true;
  for (size_t p = 0; p < n && sorted; ++p) {
    for (uint32_t i = start[p] + 1; i < start[p + 1]; ++i) {
      // Equal names also count as unsorted, so a duplicate anywhere makes look-ups linear for the
      // whole index and the first match wins.
      if (std::strcmp(name_of(index, index->child_list[i - 1]), name_of(index, index->child_list[i])) >= 0) {
        sorted = false;
        break;
      }
    }
  }
  index->children_sorted = sorted;
  index->finished = true;
  return IndexStatus::ok;
}

int64_t index_find_folder(const SnapshotIndex* index, std::string_view path) noexcept {
  if (index == nullptr || !index->finished || path.empty() || path.front() != '/') return -1;
  if (path == "/") return 0;
  uint32_t folder = 0;
  size_t pos = 1;
  while (true) {
    size_t end = path.find('/', pos);
    std::string_view component = path.substr(pos, end == std::string_view::npos ? path.npos : end - pos);
    // An empty component comes from a double or trailing slash, so "/C/" is refused while "/C" is
    // found.
    if (component.empty()) return -1;
    int64_t child = find_child(index, folder, component);
    // A file ends the walk too, whether in the middle of the path or at its end.
    if (child < 0 || index->entries[child].is_dir == 0) return -1;
    folder = static_cast<uint32_t>(child);
    if (end == std::string_view::npos) return folder;
    pos = end + 1;
  }
}

uint64_t index_child_count(const SnapshotIndex* index, uint64_t entry) noexcept {
  if (index == nullptr || !index->finished || entry >= index->count) return 0;
  // entry + 1 is valid even for the last entry, thanks to the closing element. Files have empty
  // groups and give 0.
  return index->child_start[entry + 1] - index->child_start[entry];
}

NodeInfo index_child(const SnapshotIndex* index, uint64_t entry, uint64_t n) noexcept {
  NodeInfo info;
  if (n >= index_child_count(index, entry)) return info;
  const IndexEntry& child = index->entries[index->child_list[index->child_start[entry] + n]];
  // The pool no longer grows once the index is finished, so this pointer holds until index_free.
  info.name = index->names + child.name_offset;
  info.is_dir = child.is_dir != 0;
  info.size = child.size;
  info.mtime = child.mtime;
  info.atime = child.atime;
  info.ctime = child.ctime;
  return info;
}

// The result can be passed back as `entry` to go one level deeper.
int64_t index_child_entry(const SnapshotIndex* index, uint64_t entry, uint64_t n) noexcept {
  if (n >= index_child_count(index, entry)) return -1;
  return index->child_list[index->child_start[entry] + n];
}

IndexStatus index_status(const SnapshotIndex* index) noexcept {
  return index == nullptr ? IndexStatus::malformed : index->status;
}

bool index_children_sorted(const SnapshotIndex* index) noexcept {
  return index != nullptr && index->finished && index->children_sorted;
}

uint64_t index_entry_count(const SnapshotIndex* index) {
  return index == nullptr || index->count == 0 ? 0 : index->count - 1;
}

uint64_t index_cost(const SnapshotIndex* index) {
  if (index == nullptr) return 0;
  // Counts reserved capacity, not the part in use, so the figure rises in steps as arrays double.
  uint64_t cost = kHeaderCost + index->entries_capacity * sizeof(IndexEntry) +
                  index->stack_capacity * sizeof(OpenFolder) + index->current_path_capacity + index->names_capacity;
  if (index->child_start != nullptr) cost += 4 * index->count + 4;
  if (index->child_list != nullptr) cost += 4 * index->count;
  return cost;
}

// Also takes a partly built index, as index_create does when its first reservations fail.
void index_free(SnapshotIndex* index) {
  if (index == nullptr) return;
  std::free(index->entries);
  std::free(index->names);
  std::free(index->current_path);
  std::free(index->folder_stack);
  std::free(index->child_start);
  std::free(index->child_list);
  delete index;
}

void index_assume_filled(SnapshotIndex* index, uint64_t count, uint64_t names_length) noexcept {
  // With the count at its limit, add_node refuses the next node before it reserves or writes
  // anything.
  if (index == nullptr || index->finished) return;
  index->count = count;
  index->names_length = names_length;
}

ResticStatus list_index_folder(const SnapshotIndex* index, std::string_view restic_path,
                               std::vector<FindData>* records) noexcept {
  if (records == nullptr) return ResticStatus::invalid_argument;
  // Cleared before any look-up so that no early return leaves old records behind. A null or
  // unfinished index ends as path_not_found, because index_find_folder gives -1 for it.
  records->clear();
  const int64_t folder = index_find_folder(index, restic_path);
  if (folder < 0) return ResticStatus::path_not_found;
  try {
    const uint64_t children = index_child_count(index, static_cast<uint64_t>(folder));
    // The capacity the doubling from 16 would reach, taken at once.
    reserve_records(*records, static_cast<size_t>(children));
    for (uint64_t n = 0; n < children; ++n) {
      append_node_record(*records, index_child(index, static_cast<uint64_t>(folder), n));
    }
  } catch (const std::exception&) {
    // bad_alloc, or length_error for more records than a vector can hold: a
    // folder of a few million entries in the 32-bit build.
    std::vector<FindData>().swap(*records);
    return ResticStatus::out_of_memory;
  }
  return ResticStatus::ok;
}

ResticStatus list_folder_from_index(const SnapshotIndex* index, const char16_t* path,
                                    std::vector<FindData>* records) noexcept {
  if (records == nullptr) return ResticStatus::invalid_argument;
  records->clear();
  char restic_path[kResticPathCapacity];
  if (!to_restic_path(path, restic_path)) return ResticStatus::invalid_argument;
  return list_index_folder(index, restic_path, records);
}

}  // namespace tarnwick
