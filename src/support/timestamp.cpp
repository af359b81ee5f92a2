#include "support/timestamp.h"

#include <cstddef>

namespace tarnwick {

namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;

[[nodiscard]] bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Two decimal digits at `s`; -1 when either is not a digit. Stops at the
// first non-digit, so it never reads past a terminating NUL.
int two_digits(const char* s) {
  if (!is_digit(s[0]) || !is_digit(s[1])) return -1;
  return (s[0] - '0') * 10 + (s[1] - '0');
}

[[nodiscard]] bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// "+hh", "+hhmm" or "+hh:mm" (or with "-") up to the end of the text.
[[nodiscard]] bool parse_zone_offset(const char* s, int32_t* minutes_east) {
  int sign = *s == '-' ? -1 : 1;
  ++s;
  int hours = two_digits(s);
  if (hours < 0 || hours > 23) return false;
  s += 2;
  int minutes = 0;
  if (*s != '\0') {
    if (*s == ':') ++s;
    minutes = two_digits(s);
    if (minutes < 0 || minutes > 59) return false;
    s += 2;
  }
  if (*s != '\0') return false;
  *minutes_east = sign * (hours * 60 + minutes);
  return true;
}

}  // namespace

int days_in_month(int year, int month) noexcept {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

bool parse_timestamp(const char* text, Timestamp* out) noexcept {
  if (out == nullptr) return false;
  *out = Timestamp{};
  if (text == nullptr) return false;
  size_t length = 0;
  while (length < 19 && text[length] != '\0') ++length;
  if (length < 19) return false;
  if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return false;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return false;

  int century = two_digits(text);
  int year_low = two_digits(text + 2);
  int month = two_digits(text + 5);
  int day = two_digits(text + 8);
  int hour = two_digits(text + 11);
  int minute = two_digits(text + 14);
  int second = two_digits(text + 17);
  if (century < 0 || year_low < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return false;
  int year = century * 100 + year_low;
  if (year <= 1600 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  if (hour > 23 || minute > 59 || second > 60) return false;

  const char* s = text + 19;
  int32_t nanoseconds = 0;
  if (*s == '.') {
    ++s;
    if (!is_digit(*s)) return false;
    int32_t weight = 100'000'000;
    for (; is_digit(*s); ++s) {
      nanoseconds += (*s - '0') * weight;  // digits past the ninth weigh 0
      weight /= 10;
    }
  }

  int32_t zone_minutes = 0;
  if (*s == 'Z' || *s == 'z') {
    if (s[1] != '\0') return false;
  } else if (*s == '+' || *s == '-') {
    if (!parse_zone_offset(s, &zone_minutes)) return false;
  } else if (*s != '\0') {
    return false;
  }

  int64_t elapsed_years = year - 1601;
  int64_t days = elapsed_years * 365 + elapsed_years / 4 - elapsed_years / 100 + elapsed_years / 400;
  for (int m = 1; m < month; ++m) days += days_in_month(year, m);
  days += day - 1;
  // A leap second counts as the second before it: FILETIME has none.
  int64_t seconds = (days * 1440 - zone_minutes) * 60 + hour * 3600 + minute * 60 + (second == 60 ? 59 : second);
  if (seconds < 0) return false;

  out->year = year;
  out->month = month;
  out->day = day;
  out->hour = hour;
  out->minute = minute;
  out->second = second;
  out->zone_minutes = zone_minutes;
  out->nanoseconds = nanoseconds;
  out->utc_filetime = static_cast<uint64_t>(seconds) * kTicksPerSecond + static_cast<uint64_t>(nanoseconds / 100);
  return true;
}

}  // namespace tarnwick
