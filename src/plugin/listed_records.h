// What the host was handed for the last folders listed inside snapshots and
// versions folders: name, size, time and attributes of each entry, so that a
// column of such an entry has its value right after the listing, before the
// snapshot's background read is done (a file manager asks for the columns
// once, right after listing).
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "support/find_data.h"

namespace tarnwick {

struct ListedEntry {
  uint64_t size = 0;
  uint64_t write_time = 0;  // FILETIME; 0 or the unknown-time marker: none
  uint32_t attributes = 0;
};

// A folder of more entries than this is not kept (about 4 MB at most each).
inline constexpr size_t kMostListedEntries = 65536;

// Keeps the records of the folder `host_path` of repository `alias`, listed
// with what the listing cache held at `generation`; the oldest of the folders
// kept makes room. A folder of very many entries is not kept.
void remember_listing(std::u16string_view alias, std::u16string_view host_path, uint64_t generation,
                      const std::vector<FindData>& records) noexcept;

// The entry `host_path` names in a kept folder, unless its repository's
// listings were forgotten since.
[[nodiscard]] bool find_listed_entry(std::u16string_view host_path, ListedEntry* entry) noexcept;

// Drops every kept folder (initialisation, disconnect).
void forget_listed_records() noexcept;

}  // namespace tarnwick
