// Reads arbitrary text as a time stamp; on success checks every field's range
// and recomputes the FILETIME with a different calendar algorithm.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "support/timestamp.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Days since 1970-01-01 of a proleptic Gregorian date (era-based algorithm).
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  // The year is made to start in March, so a leap day comes last; January and February count
  // towards the year before.
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  // Whole months since March become days: 1 April has month index 1, (153 + 2) / 5 = 31, and day -
  // 1 adds 0.
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // For 1970-01-01 the era is 4 and day_of_era 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exactly-sized NUL-terminated copy: a read past the terminator shows.
  std::unique_ptr<char[]> text(new char[size + 1]);
  std::memcpy(text.get(), data, size);
  text[size] = '\0';
  tarnwick::Timestamp stamp;
  // The non-zero filling shows whether a failed parse really clears the record; the comparison
  // below covers all its bytes.
  std::memset(&stamp, 0x5A, sizeof stamp);
  if (!tarnwick::parse_timestamp(text.get(), &stamp)) {
    tarnwick::Timestamp cleared{};
    check(std::memcmp(&stamp, &cleared, sizeof stamp) == 0);
    return 0;
  }
  check(stamp.year > 1600 && stamp.year <= 9999);
  check(stamp.month >= 1 && stamp.month <= 12);
  check(stamp.day >= 1 && stamp.day <= tarnwick::days_in_month(stamp.year, stamp.month));
  check(stamp.hour >= 0 && stamp.hour <= 23 && stamp.minute >= 0 && stamp.minute <= 59);
  check(stamp.second >= 0 && stamp.second <= 60);
  check(stamp.zone_minutes > -24 * 60 && stamp.zone_minutes < 24 * 60);
  check(stamp.nanoseconds >= 0 && stamp.nanoseconds <= 999999999);

  // A FILETIME counts 100 ns steps from 1601-01-01 UTC.
  const int64_t kEpochDays1601 = days_from_civil(1601, 1, 1);
  int64_t days = days_from_civil(stamp.year, static_cast<unsigned>(stamp.month), static_cast<unsigned>(stamp.day));
  // The zone is subtracted to reach UTC: 12:00 with zone_minutes 120 is 10:00. A leap second, 60,
  // counts as 59.
  int64_t seconds = (days - kEpochDays1601) * 86400 + stamp.hour * 3600 + stamp.minute * 60 +
                    (stamp.second == 60 ? 59 : stamp.second) - stamp.zone_minutes * 60;
  // Early on 1601-01-01 a positive zone would reach back before the epoch; such a stamp must have
  // been refused. The unsigned cast below relies on this.
  check(seconds >= 0);
  check(stamp.utc_filetime == static_cast<uint64_t>(seconds) * 10000000 + static_cast<uint64_t>(stamp.nanoseconds) / 100);
  return 0;
}
