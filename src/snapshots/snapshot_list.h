// SnapshotList: restic's snapshot list, parsed, with its view tree.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/time_format.h"
#include "support/timestamp.h"

namespace tarnwick {

struct JsonValue;
struct ViewNode;
struct ViewTree;

// One usable element of `restic snapshots --json`. One allocation: the fixed
// fields followed by the six texts (UTF-8, NUL-terminated) they point to.
// `id` is borrowed from the list's `ids`.
struct Snapshot {
  const char* id;
  Timestamp time;
  const char* hostname;
  const char* paths;  // string elements joined by '\n'
  const char* tags;   // likewise
  const char* username;
  const char* program_version;
  const char* parent;
  bool has_summary;
  uint64_t total_bytes_processed;
  bool has_counters;
  uint64_t files_new;
  uint64_t files_changed;
  uint64_t files_unmodified;
  uint64_t dirs_new;
  uint64_t dirs_changed;
  uint64_t dirs_unmodified;
  uint64_t data_added;
  uint64_t data_added_packed;
  uint64_t total_files_processed;
  bool has_backup_times;
  Timestamp backup_start;
  Timestamp backup_end;
};

struct SnapshotDeleter {
  void operator()(Snapshot* snapshot) const noexcept;
};
using SnapshotPtr = std::unique_ptr<Snapshot, SnapshotDeleter>;

inline constexpr size_t kSnapshotIdCapacity = 65;  // 64 characters and the NUL
using SnapshotIdText = std::array<char, kSnapshotIdCapacity>;

// Immutable once built; ids[i] is the text snapshots[i]->id points to, so
// neither array may grow after building.
struct SnapshotList {
  SnapshotList() noexcept;
  ~SnapshotList();
  SnapshotList(const SnapshotList&) = delete;
  SnapshotList& operator=(const SnapshotList&) = delete;

  std::unique_ptr<ViewTree> tree;
  size_t count = 0;
  std::vector<SnapshotIdText> ids;
  std::vector<SnapshotPtr> snapshots;  // ascending by time, equal instants by id
  uint64_t read_time = 0;              // FILETIME (UTC) before restic started; 0: unknown
  std::string json_text;               // restic's stdout byte for byte (c_str() adds the NUL)
  size_t json_length = 0;
  size_t bytes = 0;  // the heap bytes the whole list takes, set when it is built
};

void free_snapshot_list(SnapshotList* list) noexcept;

struct SnapshotListDeleter {
  void operator()(SnapshotList* list) const noexcept { free_snapshot_list(list); }
};
using SnapshotListPtr = std::unique_ptr<SnapshotList, SnapshotListDeleter>;

enum class SnapshotParse : int {
  ok = 0,
  malformed = 1,            // not JSON, not an array or null, or no output/result slot
  out_of_memory = 2,
  invalid_time_format = 3,  // checked before anything is parsed
};

// `time_format` is the SnapshotTimeFormat (UTF-8) or null for the default.
[[nodiscard]] SnapshotParse parse_snapshot_list(const char* output, size_t length, const char* time_format,
                                                SnapshotList** list) noexcept;

// Accessors; each accepts null and then returns null or 0.
const ViewNode* snapshot_list_tree(const SnapshotList* list) noexcept;
uint64_t snapshot_list_read_time(const SnapshotList* list) noexcept;
const char* snapshot_list_json(const SnapshotList* list, size_t* length) noexcept;
size_t snapshot_list_count(const SnapshotList* list) noexcept;

// -1, 0 or 1: whole seconds of the instant, then nanoseconds.
int compare_timestamps(const Timestamp& a, const Timestamp& b) noexcept;

const Snapshot* find_snapshot(const SnapshotList* list, const char* id) noexcept;
[[nodiscard]] bool find_snapshot_time(const SnapshotList* list, const char* id, Timestamp* time) noexcept;
const char* find_snapshot_hostname(const SnapshotList* list, const char* id) noexcept;

// What the parser keeps of one usable element before sorting; the view
// builder makes the Snapshot record from it.
struct SnapshotItem {
  const JsonValue* object;
  const char* id;
  Timestamp time;
  const char* hostname;   // null when absent or not a string
  const JsonValue* tags;  // the "tags" member, any kind, or null
  const JsonValue* paths;
  bool has_summary;
  uint64_t total_bytes_processed;
};

// Throws std::bad_alloc.
SnapshotPtr make_snapshot_record(const SnapshotItem& item, const char* id);

}  // namespace tarnwick
