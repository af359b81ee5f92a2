// Folder records filled one by one into an array reserved beforehand.
#pragma once
#include <cstddef>
#include <cstdint>

#include "support/find_data.h"

namespace tarnwick {

struct FolderRecordBuilder {
  FindData* records;
  size_t count;
  size_t capacity;
  uint64_t time;  // FILETIME for all three times; 0: unknown
};

// Adds a read-only folder record named by `name` (UTF-8, `length` bytes).
// Nothing is added when the array is full or the name does not fit 259 units.
void add_folder_record(FolderRecordBuilder* builder, const char* name, size_t length) noexcept;

}  // namespace tarnwick
