#include "plugin/content_fields.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>

#include "config/config.h"
#include "plugin/listed_records.h"
#include "plugin/virtual_path.h"
#include "plugin/wfx_interface.h"
#include "restic/restic_path.h"
#include "snapshots/listing_cache.h"
#include "snapshots/paths_in_snapshot.h"
#include "snapshots/snapshot_fields.h"
#include "snapshots/versions.h"
#include "snapshots/views.h"
#include "support/limits.h"
#include "support/mask.h"
#include "support/scope_exit.h"
#include "support/text.h"
#include "support/time_format.h"
#include "support/win_util.h"

namespace tarnwick {
namespace {

struct FieldDefinition {
  const char* name;  // no '.', '(' or '{': the host's column formulas split on them
  const char* units;
  int type;
  int sort_order;
};

constexpr FieldDefinition kFields[] = {
    {"Time", "", kFieldStringW, kSortDescending},
    {"Date", "", kFieldDateTime, kSortDescending},
    {"Snapshot time", "", kFieldStringW, kSortDescending},
    {"Id", "", kFieldStringW, kSortAscending},
    {"Short id", "", kFieldStringW, kSortAscending},
    {"Host", "", kFieldStringW, kSortAscending},
    {"Tags", "", kFieldStringW, kSortAscending},
    {"Paths", "", kFieldStringW, kSortAscending},
    {"Size", "bytes|kbytes|mbytes|gbytes", kFieldNumeric64, kSortDescending},
    {"Files", "", kFieldNumeric64, kSortDescending},
    {"Parent", "", kFieldStringW, kSortAscending},
    {"Program version", "", kFieldStringW, kSortAscending},
    {"Attributes", "", kFieldStringW, kSortAscending},
    {"Location", "", kFieldStringW, kSortAscending},
    {"Snapshot count", "", kFieldNumeric64, kSortDescending},
    {"Repository id", "", kFieldStringW, kSortAscending},
};
static_assert(std::size(kFields) == static_cast<size_t>(ContentField::count));

// The default column set: time, host, tags, size and the short id after the
// host's name and extension columns. The time is the text field, as restic
// wrote it with seconds and zone (a date-time value would be shown in the
// system locale's format, without the zone). The widths fit a panel of
// 630 pixels (half of a 1280-pixel window); the host widens them in
// proportion to fill a wider one.
constexpr char16_t kViewContents[] =
    u"[=<fs>.Time]\\n[=<fs>.Host]\\n[=<fs>.Tags]\\n[=<fs>.Size.bytes]\\n[=<fs>.Short id]";
constexpr char16_t kViewHeaders[] = u"Time\\nHost\\nTags\\nSize\\nId";
constexpr char16_t kViewWidths[] = u"140,25,175,75,85,-70,60";
constexpr char16_t kViewOptions[] = u"";

constexpr char kTimeWithZone[] = "YYYY-MM-DD hh:mm:ss zzzz";
constexpr size_t kShortIdCharacters = 8;

struct Value {
  enum class Kind { empty, text, number, time };
  Kind kind = Kind::empty;
  std::u16string text;
  uint64_t number = 0;  // a count, a size, or a FILETIME
};

Value text_value(std::string_view utf8) {
  Value value;
  if (utf8.empty()) return value;
  std::optional<std::u16string> text = to_utf16(utf8);
  if (!text) return value;
  value.kind = Value::Kind::text;
  value.text = std::move(*text);
  return value;
}

Value text_value(const char* utf8) { return text_value(std::string_view(utf8 ? utf8 : "")); }

// restic's lists ("tags", "paths") are kept one element a line.
Value list_value(const char* lines) {
  std::string text;
  for (const char* p = lines ? lines : ""; *p; ++p) {
    if (*p == '\n')
      text += ", ";
    else
      text += *p;
  }
  return text_value(text);
}

Value number_value(uint64_t number) {
  Value value;
  value.kind = Value::Kind::number;
  value.number = number;
  return value;
}

Value time_value(uint64_t filetime) {
  Value value;
  if (filetime == 0 || filetime == kNoTime) return value;
  value.kind = Value::Kind::time;
  value.number = filetime;
  return value;
}

Value timestamp_text(const Timestamp& time) {
  char text[kTimeNameCapacity];
  render_time_name(kTimeWithZone, time, text);
  return text_value(text);
}

// Times the listing keeps only as an instant are shown in UTC.
Value filetime_text(uint64_t filetime) {
  FILETIME instant{static_cast<DWORD>(filetime), static_cast<DWORD>(filetime >> 32)};
  SYSTEMTIME utc;
  if (filetime == 0 || filetime == kNoTime || !FileTimeToSystemTime(&instant, &utc)) return {};
  char text[40];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u +0000", utc.wYear, utc.wMonth, utc.wDay, utc.wHour,
                utc.wMinute, utc.wSecond);
  return text_value(text);
}

Value attributes_text(bool is_folder) { return text_value(is_folder ? "DR" : "R"); }

Value snapshot_value(ContentField field, const Snapshot& snapshot) {
  switch (field) {
    case ContentField::time:
    case ContentField::snapshot_time: return timestamp_text(snapshot.time);
    case ContentField::date: return time_value(snapshot.time.utc_filetime);
    case ContentField::id: return text_value(snapshot.id);
    case ContentField::short_id: return text_value(std::string_view(snapshot.id).substr(0, kShortIdCharacters));
    case ContentField::host: return text_value(snapshot.hostname);
    case ContentField::tags: return list_value(snapshot.tags);
    case ContentField::paths: return list_value(snapshot.paths);
    case ContentField::size: return snapshot.has_summary ? number_value(snapshot.total_bytes_processed) : Value{};
    case ContentField::files: return snapshot.has_counters ? number_value(snapshot.total_files_processed) : Value{};
    case ContentField::parent: return text_value(snapshot.parent);
    case ContentField::program_version: return text_value(snapshot.program_version);
    case ContentField::attributes: return attributes_text(true);
    default: return {};
  }
}

Value node_value(ContentField field, const NodeInfo& node) {
  switch (field) {
    case ContentField::time: return filetime_text(node.mtime);
    case ContentField::date: return time_value(node.mtime);
    case ContentField::size: return node.is_dir ? Value{} : number_value(node.size);
    case ContentField::attributes: return attributes_text(node.is_dir);
    default: return {};
  }
}

// An entry of a versions folder: the version as the listing showed it, and
// the snapshot it is copied from.
Value version_value(ContentField field, const Version& version, const SnapshotList* list) {
  switch (field) {
    case ContentField::time: return filetime_text(version.modified.utc_filetime);  // as listed: UTC
    case ContentField::date: return time_value(version.modified.utc_filetime);
    case ContentField::size: return number_value(version.size);
    case ContentField::attributes: return attributes_text(false);
    case ContentField::id: return text_value(version.snapshot_id);
    case ContentField::short_id:
      return text_value(std::string_view(version.snapshot_id).substr(0, kShortIdCharacters));
    case ContentField::snapshot_time:
    case ContentField::host: {
      const Snapshot* snapshot = find_snapshot(list, version.snapshot_id);
      if (!snapshot) return {};
      return snapshot_value(field, *snapshot);
    }
    default: return {};
  }
}

// The last remembered search parsed for a column: the host asks for every
// column of every entry of a versions folder in turn, and a search found in
// thousands of snapshots is not parsed again for each of them.
struct ParsedVersions {
  std::mutex lock;  // after the cache's lock
  std::string identity;  // empty: nothing parsed
  VersionList versions;
};

ParsedVersions& parsed_versions() {
  static ParsedVersions parsed;
  return parsed;
}

// `below` names an entry of a versions folder: the versions of its parent
// path that a search remembered, with the current snapshot among them.
Value remembered_version_value(ContentField field, const RepositoryCache& entry, const Snapshot& snapshot,
                               std::u16string_view below) {
  SplitPath split;
  char restic_path[kResticPathCapacity];
  if (!split_parent(below, &split) || !to_restic_path(split.parent.c_str(), restic_path)) return {};
  std::optional<std::string> name = to_utf8(split.name);
  if (!name) return {};
  std::string key = version_cache_key(snapshot.hostname ? snapshot.hostname : "", restic_path);
  for (const FindCacheItem& item : entry.find_outputs) {
    if (item.key != key) continue;
    // A stored search never changes: its key, time and size name it.
    std::string identity = key + '\n' + std::to_string(item.stored_at) + '\n' + std::to_string(item.data.size()) +
                           '\n' + snapshot.id + '\n' + entry.list_format;
    ParsedVersions& parsed = parsed_versions();
    std::lock_guard guard(parsed.lock);
    if (parsed.identity != identity) {
      parsed.identity.clear();
      parsed.versions = VersionList{};
      if (parse_find_output(item.data, restic_path, snapshot.id, entry.list_format.c_str(), &parsed.versions) !=
          FindParse::ok)
        return {};
      parsed.identity = std::move(identity);
    }
    for (const Version& version : parsed.versions.versions)
      if (*name == version.name) return version_value(field, version, entry.snapshot_list.get());
    return {};
  }
  return {};
}

const SnapshotIndex* ready_index(const RepositoryCache& entry, const char* snapshot_id) {
  for (const IndexSlot& slot : entry.index_slots)
    if (slot.state == IndexState::ready && slot.snapshot_id == snapshot_id) return slot.index.get();
  return nullptr;
}

// A folder of the views: dated by its newest snapshot, as listed.
Value folder_value(ContentField field, const ViewNode& folder) {
  switch (field) {
    case ContentField::time: return filetime_text(folder.newest_time);
    case ContentField::date: return time_value(folder.newest_time);
    case ContentField::attributes: return attributes_text(true);
    default: return {};
  }
}

// What the host was handed for the entry when its folder was listed.
Value listed_value(ContentField field, const ListedEntry& entry) {
  bool is_folder = (entry.attributes & kAttributeDirectory) != 0;
  uint64_t time = entry.write_time == kUnknownTime ? 0 : entry.write_time;
  switch (field) {
    case ContentField::time: return filetime_text(time);
    case ContentField::date: return time_value(time);
    case ContentField::size: return is_folder ? Value{} : number_value(entry.size);
    case ContentField::attributes: return attributes_text(is_folder);
    default: return {};
  }
}

struct EntryValue {
  Value value;
  bool listed = false;  // what its folder's listing gave may answer (not for snapshot entries)
};

// A path below a repository folder: a snapshot entry of the views, or an
// entry inside a snapshot (from its index) or a versions folder (from the
// remembered search). Read under the cache's shared lock, released on the way out.
EntryValue cached_entry_value(ContentField field, const char16_t* alias, std::u16string_view rest) {
  CacheRead<RepositoryCache> read = read_repository_cache(alias);
  if (!read) return {};
  const RepositoryCache& entry = *read.get();
  const Snapshot* snapshot = nullptr;
  std::u16string_view below;
  const ViewNode* folder = nullptr;
  if (!find_view_entry(entry.snapshot_list.get(), rest, &snapshot, &below, &folder)) {
    if (folder) return {folder_value(field, *folder), false};
    return {{}, true};  // a summary file, or a name the list does not know: what its listing gave
  }
  if (below.find_first_not_of(u'\\') == std::u16string_view::npos) return {snapshot_value(field, *snapshot), false};
  if (const SnapshotIndex* index = ready_index(entry, snapshot->id)) {
    NodeInfo node;
    if (find_index_entry(index, below, &node)) return {node_value(field, node), true};
  }
  return {remembered_version_value(field, entry, *snapshot, below), true};
}

Value entry_value(ContentField field, const char16_t* path, const char16_t* alias, std::u16string_view rest) {
  EntryValue found = cached_entry_value(field, alias, rest);
  ListedEntry listed;
  if (found.value.kind == Value::Kind::empty && found.listed && find_listed_entry(path, &listed))
    return listed_value(field, listed);
  return found.value;
}

// A repository folder at the root: its location from the configuration,
// the rest once a listing put it into the cache.
Value repository_value(ContentField field, const char16_t* alias) {
  if (field != ContentField::location && field != ContentField::snapshot_count &&
      field != ContentField::repository_id)
    return {};
  Settings settings;
  ScopeExit free_on_exit([&] { free_settings(settings); });
  (void)load_settings(settings);
  const Repository* repository = is_reserved_alias(alias) ? nullptr : find_repository(settings, alias);
  if (!repository) return {};
  switch (field) {
    case ContentField::location: {
      char16_t location[kPathCapacity + 8];
      mask_url_credentials(repository->location.c_str(), location, std::size(location));
      Value value;
      value.kind = Value::Kind::text;
      value.text = location;
      return value;
    }
    case ContentField::snapshot_count: {
      CacheRead<SnapshotList> list = get_cached_list(*repository, settings.SnapshotTimeFormat, nullptr);
      return list ? number_value(snapshot_list_count(list.get())) : Value{};
    }
    default: {
      char id[kRepositoryIdCharacters + 1];
      return get_repository_id(*repository, id, nullptr) ? text_value(id) : Value{};
    }
  }
}

[[nodiscard]] bool is_high_surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
[[nodiscard]] bool is_low_surrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

int write_wide(std::u16string_view text, void* out, int capacity) {
  size_t units = static_cast<size_t>(capacity) / sizeof(char16_t);
  if (units == 0) return kValueEmpty;
  size_t n = std::min(text.size(), units - 1);
  if (n > 0 && n < text.size() && is_high_surrogate(text[n - 1])) --n;  // never half a character
  auto* bytes = static_cast<unsigned char*>(out);
  const char16_t terminator = 0;
  std::memcpy(bytes, text.data(), n * sizeof(char16_t));
  std::memcpy(bytes + n * sizeof(char16_t), &terminator, sizeof terminator);
  return kFieldStringW;
}

// ANSI code page text, one character at a time so that a cut never splits a
// character's bytes; what the code page cannot show becomes its default character.
int write_ansi(std::u16string_view text, void* out, int capacity) {
  if (capacity < 1) return kValueEmpty;
  auto* bytes = static_cast<char*>(out);
  size_t used = 0;
  size_t at = 0;
  while (at < text.size()) {
    int units = at + 1 < text.size() && is_high_surrogate(text[at]) && is_low_surrogate(text[at + 1]) ? 2 : 1;
    char character[8];
    int n = WideCharToMultiByte(CP_ACP, 0, as_wide(text.data() + at), units, character, sizeof character, nullptr,
                                nullptr);
    if (n <= 0) {
      character[0] = '?';
      n = 1;
    }
    if (used + static_cast<size_t>(n) + 1 > static_cast<size_t>(capacity)) break;
    std::memcpy(bytes + used, character, static_cast<size_t>(n));
    used += static_cast<size_t>(n);
    at += static_cast<size_t>(units);
  }
  bytes[used] = 0;
  return kFieldString;
}

int write_value(const Value& value, int unit, void* out, int capacity, bool wide) {
  switch (value.kind) {
    case Value::Kind::empty: return kValueEmpty;
    case Value::Kind::text:
      if (value.text.empty()) return kValueEmpty;
      return wide ? write_wide(value.text, out, capacity) : write_ansi(value.text, out, capacity);
    case Value::Kind::number: {
      if (capacity < static_cast<int>(sizeof(int64_t))) return kValueEmpty;
      uint64_t number = value.number;
      for (int i = 0; i < unit && i < 3; ++i) number /= 1024;
      auto signed_number = static_cast<int64_t>(number);
      std::memcpy(out, &signed_number, sizeof signed_number);
      return kFieldNumeric64;
    }
    case Value::Kind::time: {
      if (capacity < static_cast<int>(sizeof(FILETIME))) return kValueEmpty;
      FILETIME time{static_cast<DWORD>(value.number), static_cast<DWORD>(value.number >> 32)};
      std::memcpy(out, &time, sizeof time);
      return kFieldDateTime;
    }
  }
  return kValueEmpty;
}

void copy_ascii(const char* text, char* out, int capacity) {
  if (!out || capacity <= 0) return;
  lstrcpynA(out, text, capacity);
}

}  // namespace

int content_supported_field(int field, char* name, char* units, int capacity) noexcept {
  if (field < 0 || static_cast<size_t>(field) >= std::size(kFields)) return kFieldNoMoreFields;
  const FieldDefinition& definition = kFields[field];
  copy_ascii(definition.name, name, capacity);
  copy_ascii(definition.units, units, capacity);
  return definition.type;
}

int content_default_sort_order(int field) noexcept {
  if (field < 0 || static_cast<size_t>(field) >= std::size(kFields)) return kSortAscending;
  return kFields[field].sort_order;
}

int content_value(const char16_t* path, int field, int unit, void* value, int capacity, bool wide) {
  if (field < 0 || static_cast<size_t>(field) >= std::size(kFields)) return kValueNoSuchField;
  if (!path || !value || capacity <= 0) return kValueEmpty;
  VirtualPath parsed;
  if (!parse_virtual_path(path, &parsed) || parsed.kind != VirtualPath::Kind::repository) return kValueEmpty;
  auto which = static_cast<ContentField>(field);
  Value result = *parsed.rest ? entry_value(which, path, parsed.alias, parsed.rest)
                              : repository_value(which, parsed.alias);
  return write_value(result, unit, value, capacity, wide);
}

bool content_default_view(char16_t* contents, char16_t* headers, char16_t* widths, char16_t* options,
                          int capacity) noexcept {
  const std::u16string_view texts[] = {kViewContents, kViewHeaders, kViewWidths, kViewOptions};
  char16_t* outs[] = {contents, headers, widths, options};
  for (size_t i = 0; i < std::size(texts); ++i)
    if (!outs[i] || capacity <= 0 || texts[i].size() >= static_cast<size_t>(capacity)) return false;
  for (size_t i = 0; i < std::size(texts); ++i) copy_truncated(outs[i], static_cast<size_t>(capacity), texts[i]);
  return true;
}

}  // namespace tarnwick
