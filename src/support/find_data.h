// The host's find-data record, portable: exactly the layout of WIN32_FIND_DATAW.
#pragma once
#include <cstdint>
#include <cstring>

namespace tarnwick {

// FILETIME as two 32-bit halves, so the record keeps the 4-byte packing of the
// Windows structure (a uint64_t member would add padding).
struct FileTime {
  uint32_t low;
  uint32_t high;
};

struct FindData {
  uint32_t attributes;
  FileTime creation_time;
  FileTime last_access_time;
  FileTime last_write_time;
  uint32_t size_high;
  uint32_t size_low;
  uint32_t reserved0;
  uint32_t reserved1;
  char16_t file_name[260];
  char16_t alternate_file_name[14];
};
static_assert(sizeof(FindData) == 592);

inline constexpr uint32_t kAttributeReadOnly = 0x01;
inline constexpr uint32_t kAttributeDirectory = 0x10;
inline constexpr uint32_t kAttributeNormal = 0x80;
inline constexpr uint32_t kFolderAttributes = kAttributeDirectory | kAttributeReadOnly;  // 17
inline constexpr uint32_t kFileAttributes = kAttributeReadOnly;                          // 1

// The host interface's marker for "no time known": low 0xFFFFFFFE, high 0xFFFFFFFF.
inline constexpr uint64_t kUnknownTime = 0xFFFFFFFFFFFFFFFEull;

inline FileTime to_file_time(uint64_t value) {
  return FileTime{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}
inline uint64_t from_file_time(FileTime t) { return (uint64_t{t.high} << 32) | t.low; }

inline void clear_find_data(FindData& record) { std::memset(&record, 0, sizeof record); }

// A known time (non-zero) goes into all three times; an unknown one sets only
// the last-write time to the marker.
inline void set_find_data_time(FindData& record, uint64_t time) {
  if (time == 0) {
    record.creation_time = {};
    record.last_access_time = {};
    record.last_write_time = to_file_time(kUnknownTime);
  } else {
    record.creation_time = record.last_access_time = record.last_write_time = to_file_time(time);
  }
}

inline void set_find_data_size(FindData& record, uint64_t size) {
  record.size_high = static_cast<uint32_t>(size >> 32);
  record.size_low = static_cast<uint32_t>(size);
}

}  // namespace tarnwick
