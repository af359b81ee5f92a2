// Folder records kept small until the host asks for them: a name and what a
// listing shows of it, expanded into a FindData one at a time. A views folder
// of 10,000 snapshots takes about 0.6 MB this way instead of 6 MB of FindData,
// which the host would otherwise wait for on every open (fresh pages cost);
// a folder of a million files listed by restic about 70 MB instead of 592 MB.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "support/find_data.h"

namespace tarnwick {

class CompactRecords {
 public:
  // Room for `count` records whose names take about `name_units` in all.
  void reserve(size_t count, size_t name_units);
  // False, and nothing added, when the name is not valid UTF-8 or does not
  // fit a record. Throws std::bad_alloc.
  bool add(std::string_view utf8_name, uint32_t attributes, uint64_t time, uint64_t size = 0);
  void add(std::u16string_view name, uint32_t attributes, uint64_t time, uint64_t size = 0);
  // Keeps what a listing shows of `record` (name, attributes, size, the three
  // times) when the memory reserved stays within `limit` bytes (see bytes());
  // false, and nothing added, otherwise. Throws std::bad_alloc.
  [[nodiscard]] bool add_within(const FindData& record, size_t limit);
  // Sets the time of the record named `name` (exactly), if there is one.
  void set_time_of(std::u16string_view name, uint64_t time);
  // Whether a record is named `name`, in any case (iequals).
  [[nodiscard]] bool has_name_ignoring_case(std::u16string_view name) const;

  [[nodiscard]] size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  // The heap bytes reserved for the records.
  [[nodiscard]] size_t bytes() const {
    return entries_.capacity() * sizeof(Entry) + names_.capacity() * sizeof(char16_t);
  }
  // Gives back the room reserved beyond the records. Throws std::bad_alloc.
  void shrink();
  void clear();
  void expand(size_t index, FindData& record) const;
  [[nodiscard]] std::vector<FindData> expand_all() const;

 private:
  struct Entry {
    uint64_t write_time;
    uint64_t creation_time;
    uint64_t access_time;
    uint64_t size;
    uint32_t attributes;
    uint32_t name_start;
    uint32_t name_units;
  };
  [[nodiscard]] std::u16string_view name_of(const Entry& entry) const {
    return std::u16string_view(names_.data() + entry.name_start, entry.name_units);
  }
  void append(std::u16string_view name, const Entry& entry);
  std::vector<Entry> entries_;
  std::vector<char16_t> names_;
};

}  // namespace tarnwick
