// Folder records kept small until the host asks for them: a name and what a
// listing shows of it, expanded into a FindData one at a time. A views folder
// of 10,000 snapshots takes about 0.6 MB this way instead of 6 MB of FindData,
// which the host would otherwise wait for on every open (fresh pages cost).
#pragma once
#include <cstdint>
#include <string>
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
  // Sets the time of the record named `name` (exactly), if there is one.
  void set_time_of(std::u16string_view name, uint64_t time);

  [[nodiscard]] size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  void clear();
  void expand(size_t index, FindData& record) const;
  [[nodiscard]] std::vector<FindData> expand_all() const;

 private:
  struct Entry {
    uint64_t time;
    uint64_t size;
    uint32_t attributes;
    uint32_t name_start;
    uint32_t name_units;
  };
  std::vector<Entry> entries_;
  std::u16string names_;
};

}  // namespace tarnwick
