/*
 * Turns the JSON answer of a file search into a list of distinct file versions with unique display
 * names, and builds the search pattern, cache key and description text that go with it. parse()
 * takes at most one match per snapshot, sorts indices to the matches, folds neighbours equal in
 * time, size and type into one version, and lets name_versions() fill one shared character buffer
 * that the versions point into. The result is assembled locally and handed over only on success,
 * so a failed parse leaves the caller's list as it was.
 */
#include "snapshots/versions.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "snapshots/snapshot_list.h"
#include "snapshots/text_buffer.h"
#include "snapshots/views.h"
#include "support/json_reader.h"
#include "support/text.h"

namespace tarnwick {
namespace {

constexpr size_t kMaxNameUnits = 255;
constexpr const char* kDescribeTimeFormat = "YYYY-MM-DD hh:mm:ss zzzz";

// One usable match of restic's answer, in output order.
struct Match {
  uint64_t size;
  Timestamp modified;
  // Both pointers borrow text from the JSON values; parse() copies it into fixed arrays before its
  // document goes away.
  const char* type;
  const char* snapshot_id;
};

// Accepts 8 to 64 lowercase hex digits. The upper bound is what lets parse() use strcpy into
// arrays of 65 characters, the last one for the NUL.
[[nodiscard]] bool is_find_snapshot_id(const char* id) noexcept {
  size_t length = std::strlen(id);
  return length >= 8 && length <= 64 && std::strspn(id, "0123456789abcdef") == length;
}

// Orders matches by modified time, then size, then type; ties keep output order.
[[nodiscard]] bool match_before(const Match& a, const Match& b) noexcept {
  if (int order = compare_timestamps(a.modified, b.modified); order != 0) return order < 0;
  if (a.size != b.size) return a.size < b.size;
  return std::strcmp(a.type, b.type) < 0;
}

// Compares the fields that match_before() orders by. The two must stay in step: parse() groups by
// comparing neighbours, which works only if equal versions end up side by side.
[[nodiscard]] bool same_version(const Match& a, const Match& b) noexcept {
  return compare_timestamps(a.modified, b.modified) == 0 && a.size == b.size && std::strcmp(a.type, b.type) == 0;
}

// UTF-16 units of a UTF-8 text: a four-byte character counts two.
size_t utf16_units(std::string_view text) noexcept {
  size_t units = 0;
  for (unsigned char c : text) {
    // A continuation byte (10xxxxxx) adds nothing, so "é" (C3 A9) counts 1.
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;
  }
  return units;
}

// Open addressing over a power-of-two table of at least 16 slots and at least
// twice the number of versions, FNV-1a over the bytes, linear probing.
class HashTable {
 public:
  explicit HashTable(size_t items) {
    // 8 items give 16 slots, 9 give 32. The table never grows later, so `items` must be an upper
    // bound on the distinct keys stored.
    size_t size = 16;
    while (size < 2 * items) size *= 2;
    slots_.resize(size);
  }
  // The slot holding `key`, or the empty slot where it belongs.
  struct Slot {
    std::string key;
    unsigned number = 0;
    bool used = false;
  };
  // The probe ends because at least half of the slots stay unused. A new key is not recorded here:
  // the caller sets key and used. The reference stays valid while other keys are added, since the
  // slots never move.
  Slot& find(std::string_view key) noexcept {
    size_t mask = slots_.size() - 1;
    for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      if (!slots_[i].used || slots_[i].key == key) return slots_[i];
    }
  }

  static uint32_t hash(std::string_view bytes) noexcept {
    uint32_t h = 2166136261u;
    for (unsigned char c : bytes) {
      h ^= c;
      h *= 16777619u;
    }
    return h;
  }

 private:
  std::vector<Slot> slots_;
};

// "T (id) name" or "T-n (id) name", the name cut so the whole stays within
// 255 UTF-16 units.
std::string entry_name(const char* time_name, unsigned number, const char* id, std::string_view file_name) {
  char prefix[160];
  if (number == 0) {
    std::snprintf(prefix, sizeof prefix, "%s (%.8s) ", time_name, id);
  } else {
    std::snprintf(prefix, sizeof prefix, "%s-%u (%.8s) ", time_name, number, id);
  }
  std::string name = prefix;
  const size_t prefix_units = utf16_units(name);
  // A name that fits is kept unchanged, trailing dots and spaces included; the trimming below
  // applies only to a cut one.
  if (prefix_units + utf16_units(file_name) <= kMaxNameUnits) return name.append(file_name);
  size_t units = prefix_units;
  size_t kept = 0;
  while (kept < file_name.size()) {
    size_t length = 1;
    // Takes a lead byte together with its continuation bytes, so the cut falls between characters.
    // With 254 units used, a four-byte character needs 2 more and is dropped whole.
    while (kept + length < file_name.size() && (static_cast<unsigned char>(file_name[kept + length]) & 0xC0) == 0x80) {
      ++length;
    }
    size_t character_units = utf16_units(file_name.substr(kept, length));
    if (units + character_units > kMaxNameUnits) break;
    units += character_units;
    kept += length;
  }
  std::string_view cut = file_name.substr(0, kept);
  // The cut can expose a dot or space from inside the name as its last character, so those are
  // removed. If nothing is left, pop_back takes away the space that ends the prefix.
  size_t end = cut.find_last_not_of(". ");
  cut = end == std::string_view::npos ? std::string_view{} : cut.substr(0, end + 1);
  if (cut.empty()) name.pop_back();
  return name.append(cut);
}

// `keys` remembers the last number used for a time and short id, `given` holds the finished names.
// Two versions of f at time T whose snapshot starts with aabbccdd become "T (aabbccdd) f" and "T-1
// (aabbccdd) f". It reads each version's final snapshot_id, so it must run after the grouping.
void name_versions(VersionList& list, std::string_view file_name, const char* format) {
  std::vector<std::string> names;
  names.reserve(list.versions.size());
  HashTable keys(list.versions.size());
  HashTable given(list.versions.size());
  size_t total = 0;
  for (const Version& version : list.versions) {
    char time_name[kTimeNameCapacity];
    render_time_name(format, version.modified, time_name);
    char key_text[kTimeNameCapacity + 16];
    std::snprintf(key_text, sizeof key_text, "%s (%.8s)", time_name, version.snapshot_id);
    HashTable::Slot& key = keys.find(key_text);
    unsigned number = 0;
    if (key.used) {
      number = key.number + 1;
    } else {
      key.key = key_text;
      key.used = true;
    }
    std::string name = entry_name(time_name, number, version.snapshot_id, file_name);
    HashTable::Slot* slot = &given.find(name);
    // Another key may already have produced this name: a time text ending in "-1" with number 0
    // reads like the shorter time text with number 1. The number reached is stored below, so the
    // next version with this key starts above it.
    while (slot->used) {
      name = entry_name(time_name, ++number, version.snapshot_id, file_name);
      slot = &given.find(name);
    }
    slot->key = name;
    slot->used = true;
    key.number = number;
    total += name.size() + 1;
    names.push_back(std::move(name));
  }
  // The buffer gets its full size before pointers into it are taken; resizing it later would leave
  // the name pointers dangling. Moving the list keeps the buffer in place.
  list.names.resize(total);
  char* next = list.names.data();
  for (size_t i = 0; i < names.size(); ++i) {
    std::memcpy(next, names[i].c_str(), names[i].size() + 1);
    list.versions[i].name = next;
    next += names[i].size() + 1;
  }
}

// The first match in "matches" for the path, if it is a usable file version.
[[nodiscard]] bool read_match(const JsonValue* matches, std::string_view restic_path, Match* match) noexcept {
  // Only the first object with exactly this path counts; if it proves unusable, later ones are not
  // tried.
  const JsonValue* found = nullptr;
  for (const JsonValue* m = matches->first_child; m != nullptr; m = m->next_sibling) {
    const char* path = json_string(json_member(m, "path"));
    if (m->kind == JsonKind::object && path != nullptr && restic_path == path) {
      found = m;
      break;
    }
  }
  if (found == nullptr) return false;
  const char* type = json_string(json_member(found, "type"));
  const char* mtime = json_string(json_member(found, "mtime"));
  // A longer type would not fit Version::type with its NUL. Returning false only means that this
  // snapshot does not count as holding the file; the rest of the answer is still read.
  if (type == nullptr || std::strcmp(type, "dir") == 0 || std::strlen(type) >= kVersionTypeCapacity) return false;
  if (mtime == nullptr || !parse_timestamp(mtime, &match->modified)) return false;
  // A size that cannot be read becomes 0, and the match is then grouped with others of size 0.
  if (!json_uint64(json_member(found, "size"), &match->size)) match->size = 0;
  match->type = type;
  return true;
}

[[nodiscard]] FindParse parse(std::string_view output, std::string_view restic_path, const char* current_snapshot_id,
                const char* format, VersionList* list) {
  JsonDocumentPtr document = json_parse_owned(output.data(), output.size());
  const JsonValue* root = json_root(document.get());
  if (root == nullptr || root->kind != JsonKind::array) return FindParse::malformed;
  size_t elements = 0;
  for (const JsonValue* e = root->first_child; e != nullptr; e = e->next_sibling) ++elements;
  std::vector<Match> matches;
  matches.reserve(elements);

  bool current_holds = false;
  for (const JsonValue* element = root->first_child; element != nullptr; element = element->next_sibling) {
    const char* id = json_string(json_member(element, "snapshot"));
    const JsonValue* element_matches = json_member(element, "matches");
    // One misshapen element rejects the whole answer, whereas an element without a usable match is
    // merely skipped below.
    if (element->kind != JsonKind::object || id == nullptr || !is_find_snapshot_id(id) || element_matches == nullptr ||
        element_matches->kind != JsonKind::array) {
      return FindParse::malformed;
    }
    Match match;
    if (!read_match(element_matches, restic_path, &match)) continue;
    match.snapshot_id = id;
    matches.push_back(match);
    if (current_snapshot_id != nullptr && std::strcmp(id, current_snapshot_id) == 0) current_holds = true;
  }
  if (matches.empty() || (current_snapshot_id != nullptr && !current_holds)) return FindParse::nothing_found;

  // Indices are sorted, not the matches, because the snapshots keep their output order. Matches at
  // 10:00, 09:00 and 10:00, otherwise alike, give the order {1, 0, 2}, two versions with counts 1
  // and 2, and snapshots that refer to versions 1, 0 and 1.
  std::vector<size_t> order(matches.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&matches](size_t a, size_t b) { return match_before(matches[a], matches[b]); });

  VersionList result;
  result.snapshots.resize(matches.size());
  for (size_t k = 0; k < order.size(); ++k) {
    const Match& match = matches[order[k]];
    if (k == 0 || !same_version(matches[order[k - 1]], match)) {
      Version version;
      version.size = match.size;
      version.modified = match.modified;
      std::strcpy(version.type, match.type);
      result.versions.push_back(version);
    }
    Version& version = result.versions.back();
    ++version.snapshot_count;
    // Overwritten by each member of the group, so the last one remains; as the sort is stable,
    // that is the last in the output.
    std::strcpy(version.snapshot_id, match.snapshot_id);
    VersionSnapshot& snapshot = result.snapshots[order[k]];
    std::strcpy(snapshot.id, match.snapshot_id);
    snapshot.version = result.versions.size() - 1;
  }
  // parse_find_output() has made sure of a leading slash and of a last character that is not one,
  // so the file name is never empty.
  const size_t slash = restic_path.rfind('/');
  name_versions(result, restic_path.substr(slash + 1), format);
  *list = std::move(result);
  return FindParse::ok;
}

// Appends formatted text, keeping the whole within kVersionTextCapacity - 1
// bytes and cutting only at the start of a UTF-8 character.
void append_format(std::string& text, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (length < 0) return;
  // vsnprintf reports the length the whole text would need, so a longer result is clamped to the
  // 1023 bytes stored.
  std::string_view piece(line, std::min<size_t>(static_cast<size_t>(length), sizeof line - 1));
  // The inner min keeps the subtraction from wrapping: with 8191 bytes or more in `text`, the room
  // is 0.
  const size_t room = kVersionTextCapacity - 1 - std::min(text.size(), kVersionTextCapacity - 1);
  text.append(piece.substr(0, utf8_cut_length(piece, room)));
}

}  // namespace

FindParse parse_find_output(std::string_view output, std::string_view restic_path, const char* current_snapshot_id,
                            const char* time_format, VersionList* list) noexcept {
  if (list == nullptr) return FindParse::malformed;
  if (restic_path.empty() || restic_path.front() != '/' || restic_path.back() == '/') return FindParse::malformed;
  const char* format = time_format != nullptr && check_time_format(time_format) ? time_format : kDefaultTimeFormat;
  try {
    return parse(output, restic_path, current_snapshot_id, format, list);
  } catch (const std::bad_alloc&) {
    return FindParse::out_of_memory;
  }
}

ResticStatus find_parse_status(FindParse result) noexcept {
  switch (result) {
    case FindParse::ok: return ResticStatus::ok;
    case FindParse::out_of_memory: return ResticStatus::out_of_memory;
    case FindParse::nothing_found: return ResticStatus::path_not_found;
    case FindParse::malformed: break;
  }
  return ResticStatus::unexpected_output;
}

size_t make_find_pattern(std::string_view restic_path, char* out, size_t capacity) noexcept {
  size_t length = 0;
  auto put = [&](std::string_view piece) {
    // One byte is held back for the NUL: "/a*b" becomes the 6 bytes "/a[*]b" and needs a capacity
    // of 7.
    if (length + piece.size() + 1 > capacity) return false;
    std::memcpy(out + length, piece.data(), piece.size());
    length += piece.size();
    return true;
  };
  if (capacity > 0) out[0] = '\0';
  if (restic_path.substr(0, 3) == "/\\\\") {
    if (!put("/*/*/")) return 0;
    restic_path.remove_prefix(3);
  }
  for (char c : restic_path) {
    bool fits = c == '*' ? put("[*]") : c == '?' ? put("[?]") : c == '[' ? put("[[]") : put(std::string_view(&c, 1));
    if (!fits) {
      // Earlier pieces have overwritten the first NUL, so the empty string is restored before
      // failing.
      if (capacity > 0) out[0] = '\0';
      return 0;
    }
  }
  if (capacity == 0) return 0;
  out[length] = '\0';
  return length;
}

std::string version_cache_key(std::string_view host_name, std::string_view restic_path) {
  // The length keeps keys apart when a host name holds a line break: host "a\nb" with path "/c"
  // and host "a" with path "b\n/c" differ only in the leading 3 or 1.
  std::string key = std::to_string(host_name.size());
  key += ':';
  key += host_name;
  key += '\n';
  key += restic_path;
  return key;
}

bool build_version_text(const VersionList& list, size_t index, const char* file_name, SnapshotTimeLookup lookup,
                        void* lookup_context, std::string* text) noexcept {
  if (text == nullptr || index >= list.versions.size()) return false;
  const Version& version = list.versions[index];
  try {
    std::string out;
    out.reserve(kVersionTextCapacity);
    char time_name[kTimeNameCapacity];
    render_time_name(kDescribeTimeFormat, version.modified, time_name);
    char size[kSizeTextCapacity];
    format_size(version.size, size, sizeof size);
    append_format(out, "Version of %s\nModified: %s\nSize: %s\nType: %s\nIn %llu snapshot%s:\n",
                  file_name != nullptr ? file_name : "", time_name, size, version.type,
                  static_cast<unsigned long long>(version.snapshot_count), version.snapshot_count == 1 ? "" : "s");
    uint64_t shown = 0;
    for (const VersionSnapshot& snapshot : list.snapshots) {
      // The snapshots are not grouped by version, so the list is scanned from its start until 25
      // of this version have been written.
      if (snapshot.version != index) continue;
      if (shown == kVersionsShownInText) break;
      ++shown;
      Timestamp time;
      if (lookup != nullptr && lookup(lookup_context, snapshot.id, &time)) {
        render_time_name(kDescribeTimeFormat, time, time_name);
        append_format(out, "    %.8s  %s\n", snapshot.id, time_name);
      } else {
        append_format(out, "    %.8s\n", snapshot.id);
      }
    }
    // With 30 snapshots, 25 are listed and this line reports the other 5.
    if (version.snapshot_count > kVersionsShownInText) {
      append_format(out, "    ... and %llu older\n",
                    static_cast<unsigned long long>(version.snapshot_count - kVersionsShownInText));
    }
    *text = std::move(out);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace tarnwick
