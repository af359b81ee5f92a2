// The listing handle handed to the host: the whole listing, built before the
// first record is returned.
#pragma once
#include <windows.h>

#include <vector>

#include "support/compact_records.h"
#include "support/find_data.h"

namespace tarnwick {

// One of the two holds the records: whole FindData, or compact ones expanded
// as the host asks (large views folders).
struct FindList {
  std::vector<FindData> records;
  CompactRecords compact;
  size_t next = 0;
};

// Takes the records; with none, last error 18 and INVALID_HANDLE_VALUE.
HANDLE make_find_list(std::vector<FindData> records, WIN32_FIND_DATAW* record) noexcept;
HANDLE make_find_list(CompactRecords records, WIN32_FIND_DATAW* record) noexcept;
[[nodiscard]] BOOL find_list_next(HANDLE handle, WIN32_FIND_DATAW* record) noexcept;
void find_list_close(HANDLE handle) noexcept;

// The root listing: the forget entry and the configured repositories.
HANDLE list_root(WIN32_FIND_DATAW* record);

}  // namespace tarnwick
