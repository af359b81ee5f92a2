/*
 * Turns restic's JSON text into a sorted list of snapshots and answers lookups on it.
 * parse_snapshot_list filters the array elements into SnapshotItem entries that borrow from the
 * JSON document, sorts them and passes them to build_snapshot_views. The records have to copy
 * their texts, as make_snapshot_record does, because the document is freed when the parse returns.
 * The lookups return pointers into the list, which last only as long as the list does.
 */
#include "snapshots/snapshot_list.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "snapshots/views.h"
#include "support/json_reader.h"

namespace tarnwick {
namespace {

// The upper limit lets an id fit SnapshotIdText with its NUL; the lower one lets the CSV take 8
// characters as the short id without reading past the end.
[[nodiscard]] bool is_full_snapshot_id(const char* id) {
  if (!id) return false;
  size_t n = std::strlen(id);
  if (n < 8 || n > 64) return false;
  return std::all_of(id, id + n, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

const char* string_member(const JsonValue* object, const char* name) {
  return json_string(json_member(object, name));
}

// The string elements of an array joined by line feeds; no array, no text.
std::string join_strings(const JsonValue* array) {
  std::string joined;
  if (!array || array->kind != JsonKind::array) return joined;
  // A flag instead of joined.empty() decides on the line feed, so an empty first element still
  // counts: ["", "a"] gives "\na".
  bool first = true;
  for (const JsonValue* e = array->first_child; e; e = e->next_sibling) {
    const char* text = json_string(e);
    if (!text) continue;
    if (!first) joined += '\n';
    joined += text;
    first = false;
  }
  return joined;
}

// All or nothing: has_counters is set only after all nine members were read. After a failure the
// counters read so far keep their values, so test has_counters before using them. The index alone
// pairs a name with its field, so both arrays must keep the same order.
void read_counters(const JsonValue* summary, Snapshot& s) {
  uint64_t* const counters[] = {&s.files_new,  &s.files_changed,    &s.files_unmodified,
                                &s.dirs_new,   &s.dirs_changed,     &s.dirs_unmodified,
                                &s.data_added, &s.data_added_packed, &s.total_files_processed};
  static constexpr const char* kNames[] = {"files_new",  "files_changed",     "files_unmodified",
                                           "dirs_new",   "dirs_changed",      "dirs_unmodified",
                                           "data_added", "data_added_packed", "total_files_processed"};
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (!json_uint64(json_member(summary, kNames[i]), counters[i])) {
      *counters[i] = 0;
      return;
    }
  }
  s.has_counters = true;
}

// What a built list takes: its records with their texts, the id texts,
// restic's text and the views.
size_t list_bytes(const SnapshotList& list) {
  size_t bytes = sizeof(SnapshotList) + list.json_text.capacity() + list.ids.capacity() * sizeof(SnapshotIdText) +
                 list.snapshots.capacity() * sizeof(SnapshotPtr);
  for (const SnapshotPtr& s : list.snapshots) {
    bytes += sizeof(Snapshot);
    for (const char* text : {s->hostname, s->paths, s->tags, s->username, s->program_version, s->parent})
      bytes += std::strlen(text) + 1;
  }
  return bytes + (list.tree ? sizeof(ViewTree) + list.tree->bytes() : 0);
}

}  // namespace

// The block is larger than a Snapshot and came from ::operator new in make_snapshot_record, so
// destruction and release are separate steps instead of a delete expression.
void SnapshotDeleter::operator()(Snapshot* snapshot) const noexcept {
  if (!snapshot) return;
  snapshot->~Snapshot();
  ::operator delete(snapshot);
}

// Defined here because destroying the `tree` member needs the complete ViewTree, which the header
// only forward-declares.
SnapshotList::SnapshotList() noexcept = default;
SnapshotList::~SnapshotList() = default;

void free_snapshot_list(SnapshotList* list) noexcept { delete list; }

// Measures all texts, then makes one allocation and copies them in behind the fixed fields. `id`
// is kept as a pointer, so its text must stay in place as long as the record lives.
SnapshotPtr make_snapshot_record(const SnapshotItem& item, const char* id) {
  const char* username = string_member(item.object, "username");
  const char* program_version = string_member(item.object, "program_version");
  const char* parent = string_member(item.object, "parent");
  std::string paths = join_strings(item.paths);
  std::string tags = join_strings(item.tags);
  const std::string_view texts[] = {item.hostname ? item.hostname : "", paths, tags,
                                    username ? username : "", program_version ? program_version : "",
                                    parent ? parent : ""};
  size_t size = sizeof(Snapshot);
  for (std::string_view t : texts) size += t.size() + 1;

  void* block = ::operator new(size);
  // The record owns the block from here on. The empty braces zero it, so has_counters and
  // has_backup_times stay false without a summary.
  SnapshotPtr record(new (block) Snapshot{});
  Snapshot& s = *record;
  char* cursor = static_cast<char*>(block) + sizeof(Snapshot);
  // Same order as `texts`. With hostname "pc" and paths "/a", the hostname lies 0, the paths 3 and
  // the tags 6 bytes past the fixed fields.
  const char** fields[] = {&s.hostname, &s.paths, &s.tags, &s.username, &s.program_version, &s.parent};
  for (size_t i = 0; i < std::size(texts); ++i) {
    std::memcpy(cursor, texts[i].data(), texts[i].size());
    cursor[texts[i].size()] = '\0';
    *fields[i] = cursor;
    cursor += texts[i].size() + 1;
  }

  s.id = id;
  s.time = item.time;
  s.has_summary = item.has_summary;
  s.total_bytes_processed = item.has_summary ? item.total_bytes_processed : 0;
  const JsonValue* summary = json_member(item.object, "summary");
  if (summary && summary->kind == JsonKind::object) {
    read_counters(summary, s);
    const char* start = string_member(summary, "backup_start");
    const char* end = string_member(summary, "backup_end");
    s.has_backup_times = start && end && parse_timestamp(start, &s.backup_start) && parse_timestamp(end, &s.backup_end);
    // The start may have been parsed before the end failed; clearing both leaves no half-filled
    // pair.
    if (!s.has_backup_times) s.backup_start = s.backup_end = Timestamp{};
  }
  return record;
}

// utc_filetime values of 25000000 and 29000000 both fall in second 2, so the nanoseconds decide
// between them.
int compare_timestamps(const Timestamp& a, const Timestamp& b) noexcept {
  uint64_t sa = a.utc_filetime / 10000000u, sb = b.utc_filetime / 10000000u;
  if (sa != sb) return sa < sb ? -1 : 1;
  uint32_t na = static_cast<uint32_t>(a.nanoseconds), nb = static_cast<uint32_t>(b.nanoseconds);
  if (na != nb) return na < nb ? -1 : 1;
  return 0;
}

// Elements without a valid id or time are skipped without an error, so ok can come with fewer
// snapshots than array elements; a JSON null gives an empty list. `*list` stays null unless the
// result is ok.
SnapshotParse parse_snapshot_list(const char* output, size_t length, const char* time_format,
                                  SnapshotList** list) noexcept {
  if (!list) return SnapshotParse::malformed;
  *list = nullptr;
  if (!time_format) time_format = kDefaultTimeFormat;
  if (!check_time_format(time_format)) return SnapshotParse::invalid_time_format;
  if (!output) return SnapshotParse::malformed;

  JsonDocumentPtr document = json_parse_owned(output, length);
  const JsonValue* root = document ? json_root(document.get()) : nullptr;
  if (!root || (root->kind != JsonKind::array && root->kind != JsonKind::null)) return SnapshotParse::malformed;

  try {
    size_t elements = 0;
    for (const JsonValue* e = root->first_child; e; e = e->next_sibling) ++elements;
    std::vector<SnapshotItem> items;
    items.reserve(elements);

    SnapshotListPtr result(new SnapshotList);
    result->json_text.assign(output, length);
    result->json_length = length;

    for (const JsonValue* e = root->kind == JsonKind::array ? root->first_child : nullptr; e; e = e->next_sibling) {
      if (e->kind != JsonKind::object) continue;
      // The item's pointers belong to `document`, which therefore has to outlive
      // build_snapshot_views.
      SnapshotItem item{};
      item.object = e;
      item.id = string_member(e, "id");
      const char* time = string_member(e, "time");
      if (!is_full_snapshot_id(item.id) || !time || !parse_timestamp(time, &item.time)) continue;
      item.hostname = string_member(e, "hostname");
      item.tags = json_member(e, "tags");
      item.paths = json_member(e, "paths");
      const JsonValue* summary = json_member(e, "summary");
      if (summary && summary->kind == JsonKind::object) {
        const JsonValue* total = json_member(summary, "total_bytes_processed");
        // A summary without the total still counts, with 0 bytes; a total that is not readable as
        // an unsigned integer makes the element count as having no summary.
        item.has_summary = !total || json_uint64(total, &item.total_bytes_processed);
        if (!item.has_summary) item.total_bytes_processed = 0;
      }
      items.push_back(item);
    }

    std::stable_sort(items.begin(), items.end(), [](const SnapshotItem& a, const SnapshotItem& b) {
      int order = compare_timestamps(a.time, b.time);
      return order != 0 ? order < 0 : std::strcmp(a.id, b.id) < 0;
    });
    if (build_snapshot_views(items.data(), items.size(), time_format, result.get()) != 0)
      return SnapshotParse::out_of_memory;
    // Measured last, once the views and records exist.
    result->bytes = list_bytes(*result);
    *list = result.release();
    return SnapshotParse::ok;
  } catch (const std::bad_alloc&) {
    return SnapshotParse::out_of_memory;
  }
}

const ViewNode* snapshot_list_tree(const SnapshotList* list) noexcept {
  return list && list->tree ? list->tree->root() : nullptr;
}
uint64_t snapshot_list_read_time(const SnapshotList* list) noexcept { return list ? list->read_time : 0; }
size_t snapshot_list_count(const SnapshotList* list) noexcept { return list ? list->count : 0; }

const char* snapshot_list_json(const SnapshotList* list, size_t* length) noexcept {
  if (length) *length = list ? list->json_length : 0;
  return list ? list->json_text.c_str() : nullptr;
}

const Snapshot* find_snapshot(const SnapshotList* list, const char* id) noexcept {
  if (!list || !id) return nullptr;
  // A view entry's id points into `ids`, whose position is the snapshot's:
  // a column value of a folder of thousands of snapshots needs no search.
  if (!list->ids.empty()) {
    // Addresses are compared as integers because `id` may point outside the array. Each id takes
    // 65 bytes: offset 130 gives index 2, while 131 is not the start of an id and goes to the text
    // search.
    auto address = reinterpret_cast<uintptr_t>(id);
    auto first = reinterpret_cast<uintptr_t>(list->ids.front().data());
    if (address >= first && address < first + list->ids.size() * sizeof(SnapshotIdText) &&
        (address - first) % sizeof(SnapshotIdText) == 0) {
      size_t index = (address - first) / sizeof(SnapshotIdText);
      if (index < list->snapshots.size() && list->snapshots[index]->id == id) return list->snapshots[index].get();
    }
  }
  // Whole ids are compared, so a prefix is no match; among equal ids the earliest snapshot wins.
  for (const SnapshotPtr& s : list->snapshots)
    if (std::strcmp(s->id, id) == 0) return s.get();
  return nullptr;
}

bool find_snapshot_time(const SnapshotList* list, const char* id, Timestamp* time) noexcept {
  const Snapshot* s = find_snapshot(list, id);
  if (s && time) *time = s->time;
  return s != nullptr;
}

// Null means the snapshot was not found; one without a host name gives "", as make_snapshot_record
// stores it.
const char* find_snapshot_hostname(const SnapshotList* list, const char* id) noexcept {
  const Snapshot* s = find_snapshot(list, id);
  return s ? s->hostname : nullptr;
}

}  // namespace tarnwick
