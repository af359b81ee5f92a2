/*
 * Keeps listing records in two parallel stores: fixed-size entries, and one run of UTF-16 units
 * holding the names back to back, unterminated. The add functions all end in append, which alone
 * writes both stores and links an entry to its name by start and length. add_within settles the
 * capacities first, so that append has no need to grow them. expand goes the other way and
 * rebuilds a full FindData from one entry.
 */
#include "support/compact_records.h"

#include <algorithm>
#include <iterator>

#include "support/text.h"

namespace tarnwick {
namespace {

// 260 units including the terminating NUL, so a kept name has at most 259.
constexpr size_t kNameUnits = std::size(FindData{}.file_name);

// The next capacity of a vector that must hold `needed` elements: doubled
// (16 when empty), or only what is needed when doubling would pass `most`.
[[nodiscard]] size_t grown(size_t capacity, size_t needed, size_t most) {
  if (needed <= capacity) return capacity;
  size_t doubled = capacity == 0 ? 16 : capacity * 2;
  // Capacity 16 with 17 needed gives 32; with 40 needed it gives 40.
  return std::max(needed, doubled > most ? needed : doubled);
}

}  // namespace

void CompactRecords::reserve(size_t count, size_t name_units) {
  entries_.reserve(count);
  names_.reserve(name_units);
}

bool CompactRecords::add(std::string_view utf8_name, uint32_t attributes, uint64_t time, uint64_t size) {
  char16_t name[kNameUnits];
  std::ptrdiff_t units = utf8_to_utf16(utf8_name, name, kNameUnits);
  if (units < 0) return false;
  add(std::u16string_view(name, static_cast<size_t>(units)), attributes, time, size);
  return true;
}

void CompactRecords::add(std::u16string_view name, uint32_t attributes, uint64_t time, uint64_t size) {
  FindData times;
  // A time of 0 becomes kUnknownTime as the write time and zero for the other two. Only these
  // three fields of `times` are set, so nothing else may be read from it.
  set_find_data_time(times, time);
  append(name, Entry{from_file_time(times.last_write_time), from_file_time(times.creation_time),
                     from_file_time(times.last_access_time), size, attributes, 0, 0});
}

bool CompactRecords::add_within(const FindData& record, size_t limit) {
  std::u16string_view name(record.file_name, std::char_traits<char16_t>::length(record.file_name));
  // Cut here as well as in append, so that the cost counts just the units that will be stored.
  name = name.substr(0, kNameUnits - 1);
  auto cost = [](size_t entries, size_t names) { return entries * sizeof(Entry) + names * sizeof(char16_t); };
  // What must be reserved at least, then doubled where that stays within the limit.
  size_t entries = std::max(entries_.capacity(), entries_.size() + 1);
  size_t names = std::max(names_.capacity(), names_.size() + name.size());
  if (cost(entries, names) > limit) return false;
  size_t entry_room = grown(entries_.capacity(), entries_.size() + 1, SIZE_MAX / sizeof(Entry));
  size_t name_room = grown(names_.capacity(), names_.size() + name.size(), SIZE_MAX / sizeof(char16_t));
  if (cost(entry_room, name_room) > limit) {
    // Doubling would pass the limit, so each store gets half of what is left. With 48-byte
    // entries, a minimum of 17 entries and 170 units costs 1156 bytes; a limit of 1500 leaves 172
    // for each, hence at most 20 entries and 256 units, 1472 bytes.
    size_t spare = (limit - cost(entries, names)) / 2;
    entry_room = std::min(entry_room, entries + spare / sizeof(Entry));
    name_room = std::min(name_room, names + spare / sizeof(char16_t));
  }
  entries_.reserve(entry_room);
  names_.reserve(name_room);
  append(name, Entry{from_file_time(record.last_write_time), from_file_time(record.creation_time),
                     from_file_time(record.last_access_time),
                     (uint64_t{record.size_high} << 32) | record.size_low, record.attributes, 0, 0});
  return true;
}

void CompactRecords::append(std::u16string_view name, const Entry& entry) {
  name = name.substr(0, kNameUnits - 1);
  Entry kept = entry;
  kept.name_start = static_cast<uint32_t>(names_.size());
  kept.name_units = static_cast<uint32_t>(name.size());
  entries_.push_back(kept);
  try {
    names_.insert(names_.end(), name.begin(), name.end());
  } catch (...) {
    // Takes the entry back when its name could not be stored, so no entry points at missing units.
    entries_.pop_back();
    throw;
  }
}

void CompactRecords::set_time_of(std::u16string_view name, uint64_t time) {
  FindData times;
  set_find_data_time(times, time);
  for (Entry& entry : entries_) {
    // The scan goes on after a match, so duplicates of the name all get the new time.
    if (name_of(entry) != name) continue;
    entry.write_time = from_file_time(times.last_write_time);
    entry.creation_time = from_file_time(times.creation_time);
    entry.access_time = from_file_time(times.last_access_time);
  }
}

bool CompactRecords::has_name_ignoring_case(std::u16string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& entry) { return iequals(name_of(entry), name); });
}

void CompactRecords::shrink() {
  entries_.shrink_to_fit();
  names_.shrink_to_fit();
}

void CompactRecords::clear() {
  // The capacity stays reserved, so bytes() does not drop and add_within still counts it against
  // its limit.
  entries_.clear();
  names_.clear();
}

// `index` is not checked and must be below size().
void CompactRecords::expand(size_t index, FindData& record) const {
  const Entry& entry = entries_[index];
  // Zeroing first supplies the NUL behind the copied name and empties the alternate name and
  // reserved fields.
  clear_find_data(record);
  std::copy_n(names_.data() + entry.name_start, entry.name_units, record.file_name);
  record.attributes = entry.attributes;
  record.last_write_time = to_file_time(entry.write_time);
  record.creation_time = to_file_time(entry.creation_time);
  record.last_access_time = to_file_time(entry.access_time);
  set_find_data_size(record, entry.size);
}

std::vector<FindData> CompactRecords::expand_all() const {
  std::vector<FindData> records(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) expand(i, records[i]);
  return records;
}

}  // namespace tarnwick
