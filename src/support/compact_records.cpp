#include "support/compact_records.h"

#include <iterator>

#include "support/text.h"

namespace tarnwick {
namespace {

constexpr size_t kNameUnits = std::size(FindData{}.file_name);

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
  name = name.substr(0, kNameUnits - 1);
  entries_.push_back(Entry{time, size, attributes, static_cast<uint32_t>(names_.size()),
                           static_cast<uint32_t>(name.size())});
  try {
    names_.append(name);
  } catch (...) {
    entries_.pop_back();
    throw;
  }
}

void CompactRecords::set_time_of(std::u16string_view name, uint64_t time) {
  for (Entry& entry : entries_)
    if (std::u16string_view(names_).substr(entry.name_start, entry.name_units) == name) entry.time = time;
}

void CompactRecords::clear() {
  entries_.clear();
  names_.clear();
}

void CompactRecords::expand(size_t index, FindData& record) const {
  const Entry& entry = entries_[index];
  clear_find_data(record);
  names_.copy(record.file_name, entry.name_units, entry.name_start);
  record.attributes = entry.attributes;
  set_find_data_time(record, entry.time);
  set_find_data_size(record, entry.size);
}

std::vector<FindData> CompactRecords::expand_all() const {
  std::vector<FindData> records(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) expand(i, records[i]);
  return records;
}

}  // namespace tarnwick
