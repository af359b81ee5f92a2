// RFC 3339 time stamps as restic writes them, read into their parts and into
// a UTC FILETIME count (100 ns units since 1601-01-01).
#pragma once
#include <cstdint>

namespace tarnwick {

struct Timestamp {
  int32_t year;
  int32_t month;
  int32_t day;
  int32_t hour;
  int32_t minute;
  int32_t second;
  int32_t zone_minutes;  // east of UTC positive; 0 for "Z" and for no zone
  int32_t nanoseconds;
  uint64_t utc_filetime;
};

// `text` is NUL-terminated. On failure the output is all zero.
[[nodiscard]] bool parse_timestamp(const char* text, Timestamp* out) noexcept;
// 0 for a month outside 1 to 12.
[[nodiscard]] int days_in_month(int year, int month) noexcept;

}  // namespace tarnwick
