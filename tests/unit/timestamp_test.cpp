/*
 * Checks parse_timestamp and days_in_month against a table of texts and a short list of years.
 * Each row holds a text, whether it parses and the expected fields; one loop parses the text and
 * compares field by field. Clock fields are expected as written, while utc_filetime holds the
 * instant with the offset taken off. Failure must also leave a fully zeroed Timestamp, so the
 * tests fill the output with junk beforehand.
 */
#include "support/timestamp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace tarnwick {
namespace {

// FILETIME of a Unix time (seconds since 1970 UTC); the expected values below
// come from an outside calendar, not from the code under test.
constexpr uint64_t filetime_of_unix(int64_t unix_seconds, uint64_t nanoseconds = 0) {
  // FILETIME counts steps of 100 ns from 1601, which is 11644473600 seconds before 1970. Unix time
  // 0 thus becomes 116444736000000000. The sum is made in signed arithmetic before the cast, so
  // times before 1970 work too. Nanoseconds are cut, not rounded: 99 adds nothing and 100 adds 1.
  return static_cast<uint64_t>(unix_seconds + 11644473600) * 10000000 + nanoseconds / 100;
}

// For a text that must be rejected, expected is left empty and not used.
struct TimeCase {
  const char* text;
  bool parses;
  Timestamp expected;
};

// The values stand in the order year, month, day, hour, minute, second, zone in minutes,
// nanoseconds, filetime. For 14:00:00+02:00 the hour stays 14 and the zone is 120, but the
// filetime is that of 12:00Z. A missing zone counts as UTC. Fraction digits past the ninth are
// dropped, so .123456789012 gives 123456789 ns. The lower limit applies to the instant: 00:30 on
// the first day of 1601 is rejected at +01:00, as it falls in 1600, yet at -01:00 it is 01:30 UTC,
// or 5400 seconds.
const TimeCase kTimeCases[] = {
    // Zones: the same instant written three ways.
    {"2024-05-01T12:00:00Z", true, {2024, 5, 1, 12, 0, 0, 0, 0, filetime_of_unix(1714564800)}},
    {"2024-05-01T14:00:00+02:00", true, {2024, 5, 1, 14, 0, 0, 120, 0, filetime_of_unix(1714564800)}},
    {"2024-05-01t04:00:00-08:00", true, {2024, 5, 1, 4, 0, 0, -480, 0, filetime_of_unix(1714564800)}},
    {"2024-05-01 12:00:00", true, {2024, 5, 1, 12, 0, 0, 0, 0, filetime_of_unix(1714564800)}},
    {"2024-05-01T12:00:00z", true, {2024, 5, 1, 12, 0, 0, 0, 0, filetime_of_unix(1714564800)}},
    {"2024-05-01T17:30:00+0530", true, {2024, 5, 1, 17, 30, 0, 330, 0, filetime_of_unix(1714564800)}},
    {"2024-05-01T17:30:00+05:30", true, {2024, 5, 1, 17, 30, 0, 330, 0, filetime_of_unix(1714564800)}},
    {"2024-05-01T04:00:00-08", true, {2024, 5, 1, 4, 0, 0, -480, 0, filetime_of_unix(1714564800)}},
    {"2024-05-01T12:00:00-00:00", true, {2024, 5, 1, 12, 0, 0, 0, 0, filetime_of_unix(1714564800)}},
    // A zone that moves the instant across midnight and a year end.
    {"2017-01-01T05:29:59+05:30", true, {2017, 1, 1, 5, 29, 59, 330, 0, filetime_of_unix(1483228799)}},
    // Fractions: restic writes nanoseconds; fewer or more digits also occur.
    {"2024-05-01T12:00:00.5Z", true, {2024, 5, 1, 12, 0, 0, 0, 500000000, filetime_of_unix(1714564800, 500000000)}},
    {"2024-05-01T12:00:00.123456789012Z", true,
     {2024, 5, 1, 12, 0, 0, 0, 123456789, filetime_of_unix(1714564800, 123456789)}},
    {"2026-12-16T09:08:31.289011682+01:00", true,
     {2026, 12, 16, 9, 8, 31, 60, 289011682, filetime_of_unix(1797408511, 289011682)}},
    {"2024-05-01T12:00:00.000000099Z", true, {2024, 5, 1, 12, 0, 0, 0, 99, filetime_of_unix(1714564800)}},
    {"2024-05-01T12:00:00.Z", false, {}},
    {"2024-05-01T12:00:00.", false, {}},
    // Calendar.
    {"2023-02-29T00:00:00Z", false, {}},
    {"2024-02-29T00:00:00Z", true, {2024, 2, 29, 0, 0, 0, 0, 0, filetime_of_unix(1709164800)}},
    {"2000-02-29T23:59:59Z", true, {2000, 2, 29, 23, 59, 59, 0, 0, filetime_of_unix(951868799)}},
    {"1900-02-29T00:00:00Z", false, {}},
    {"2024-04-31T00:00:00Z", false, {}},
    {"2024-00-10T00:00:00Z", false, {}},
    {"2024-13-10T00:00:00Z", false, {}},
    {"2024-05-00T00:00:00Z", false, {}},
    {"2024-05-01T24:00:00Z", false, {}},
    {"2024-05-01T12:60:00Z", false, {}},
    {"2024-05-01T12:00:61Z", false, {}},
    {"9999-12-31T23:59:59Z", true, {9999, 12, 31, 23, 59, 59, 0, 0, filetime_of_unix(253402300799)}},
    // A leap second keeps its 60 but counts as 59.
    {"2016-12-31T23:59:60Z", true, {2016, 12, 31, 23, 59, 60, 0, 0, filetime_of_unix(1483228799)}},
    // The epoch.
    {"1601-01-01T00:00:00Z", true, {1601, 1, 1, 0, 0, 0, 0, 0, 0}},
    {"1601-01-01T00:00:00.0000001Z", true, {1601, 1, 1, 0, 0, 0, 0, 100, 1}},
    {"1600-12-31T23:59:59Z", false, {}},
    {"1601-01-01T00:30:00+01:00", false, {}},
    {"1601-01-01T00:30:00-01:00", true, {1601, 1, 1, 0, 30, 0, -60, 0, uint64_t{5400} * 10000000}},
    // Grammar.
    {"2024-05-01T12:00:00Zx", false, {}},
    {"2024-05-01T12:00:00+02:00x", false, {}},
    {"2024-05-01T12:00:00+02:", false, {}},
    {"2024-05-01T12:00:00+2", false, {}},
    {"2024-05-01T12:00:00+020", false, {}},
    {"2024-05-01T12:00:00+24:00", false, {}},
    {"2024-05-01T12:00:00+02:60", false, {}},
    {"2024-05-01T12:00:00 +02:00", false, {}},
    {"2024-05-01T12:00:00UTC", false, {}},
    {"2024-05-01T12:00:0", false, {}},  // 18 bytes
    {"2024-05-01X12:00:00Z", false, {}},
    {"2024/05/01T12:00:00Z", false, {}},
    {"2024-05-01T12-00:00Z", false, {}},
    {"2024-5-01T12:00:00Z", false, {}},
    {"20a4-05-01T12:00:00Z", false, {}},
    {"-024-05-01T12:00:00Z", false, {}},
    {"", false, {}},
};

// Comparing field by field names the one that differs, and it leaves out padding bytes, which a
// memcmp would take in.
void expect_timestamp(const Timestamp& actual, const Timestamp& expected) {
  EXPECT_EQ(actual.year, expected.year);
  EXPECT_EQ(actual.month, expected.month);
  EXPECT_EQ(actual.day, expected.day);
  EXPECT_EQ(actual.hour, expected.hour);
  EXPECT_EQ(actual.minute, expected.minute);
  EXPECT_EQ(actual.second, expected.second);
  EXPECT_EQ(actual.zone_minutes, expected.zone_minutes);
  EXPECT_EQ(actual.nanoseconds, expected.nanoseconds);
  EXPECT_EQ(actual.utc_filetime, expected.utc_filetime);
}

TEST(Timestamp, ParsesOrRejectsEachCase) {
  for (const TimeCase& row : kTimeCases) {
    SCOPED_TRACE(row.text);
    // An exactly-sized copy, so a read past the terminator shows under ASan.
    size_t size = std::strlen(row.text) + 1;
    std::unique_ptr<char[]> text(new char[size]);
    std::memcpy(text.get(), row.text, size);
    Timestamp actual;
    // On success the same fill exposes a field that the parser forgot to set.
    std::memset(&actual, 0x5A, sizeof actual);  // a failure must clear it
    EXPECT_EQ(parse_timestamp(text.get(), &actual), row.parses);
    expect_timestamp(actual, row.parses ? row.expected : Timestamp{});
  }
}

// With no output there is nothing to write to, so even a valid text returns false. With no text
// the output must still be cleared, as after a failed parse.
TEST(Timestamp, MissingTextOrOutput) {
  EXPECT_FALSE(parse_timestamp("2024-05-01T12:00:00Z", nullptr));
  Timestamp actual;
  std::memset(&actual, 0x5A, sizeof actual);
  EXPECT_FALSE(parse_timestamp(nullptr, &actual));
  expect_timestamp(actual, Timestamp{});
}

TEST(Timestamp, DaysInMonth) {
  const int kCommon[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int month = 1; month <= 12; ++month) EXPECT_EQ(days_in_month(2023, month), kCommon[month - 1]);
  struct Case {
    int year;
    int days_in_february;
  };
  // A year divisible by 4 is a leap year, except a century year not divisible by 400: 2000 has 29
  // days in February, 1900 and 2100 have 28.
  for (Case row : {Case{2024, 29}, Case{2000, 29}, Case{1900, 28}, Case{2100, 28}, Case{1601, 28}, Case{1604, 29}}) {
    EXPECT_EQ(days_in_month(row.year, 2), row.days_in_february) << row.year;
  }
  // Months outside 1 to 12 give 0 days, so no day number can fit in them.
  EXPECT_EQ(days_in_month(2024, 0), 0);
  EXPECT_EQ(days_in_month(2024, 13), 0);
}

}  // namespace
}  // namespace tarnwick
