/*
 * Reads one folder through the plug-in's find calls and turns its records into tab-separated text
 * lines. list_folder gathers the records first, so a caller can time, search or print them after
 * the plug-in's handle is closed. The name and line helpers work on one record alone and call no
 * plug-in code. Times go from 100-nanosecond ticks to days and seconds, and the days then to a
 * calendar date.
 */
#include "listing.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "command_helpers.h"
#include "output.h"

namespace wfx_host {

namespace {

// format_time prints this tick count as "unknown" instead of turning it into a date tens of
// thousands of years ahead.
constexpr uint64_t kUnknownTime = 0xFFFFFFFFFFFFFFFEull;
constexpr int kNameCapacity = MAX_PATH;

// Days since 1601-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t days_since_1601, int64_t& year, unsigned& month, unsigned& day) {
  // Day 0 is moved to 1 March of year 0, so that a leap day falls at the end of a counted year.
  // Input 0 gives z 584694, era 4, doe 306, yoe 0, doy 306 and mp 10, which is 1 January; the last
  // line then adds the year back: 1601.
  int64_t z = days_since_1601 - 134774 + 719468;  // 1601-01-01 is 134774 days before 1970-01-01
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = y + (month <= 2);
}

std::string format_time(const FILETIME& time) {
  uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  if (ticks == kUnknownTime) return "unknown";
  // Ticks are 100 ns each: 36000000005 gives 3600 seconds and fraction 5, printed as
  // 1601-01-01T01:00:00.0000005Z.
  uint64_t seconds = ticks / 10000000;
  unsigned fraction = static_cast<unsigned>(ticks % 10000000);
  int64_t year;
  unsigned month, day;
  civil_from_days(static_cast<int64_t>(seconds / 86400), year, month, day);
  unsigned second_of_day = static_cast<unsigned>(seconds % 86400);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02u.%07uZ", static_cast<long long>(year), month, day,
                second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60, fraction);
  return text;
}

}  // namespace

// Appends to records without clearing them, so a caller that reuses the vector keeps the earlier
// entries.
DWORD list_folder(const Host& host, const std::wstring& path, std::vector<WIN32_FIND_DATAW>& records) {
  std::vector<wchar_t> buffer = buffer_of(path);
  WIN32_FIND_DATAW record;
  // Garbage in the record shows a plug-in that fills it without zeroing it first.
  std::memset(&record, 0xCC, sizeof record);
  HANDLE handle = host.plugin.FsFindFirstW(buffer.data(), &record);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    // A failed start that left no error code must not return 0, which callers read as success.
    return error ? error : ERROR_GEN_FAILURE;
  }
  do {
    records.push_back(record);
    std::memset(&record, 0xCC, sizeof record);
  } while (host.plugin.FsFindNextW(handle, &record));
  host.plugin.FsFindClose(handle);
  return 0;
}

std::wstring record_name(const WIN32_FIND_DATAW& record) {
  return std::wstring(record.cFileName, wcsnlen(record.cFileName, kNameCapacity));
}

std::string format_record(const WIN32_FIND_DATAW& record, const std::wstring& name) {
  char head[64];
  uint64_t size = (static_cast<uint64_t>(record.nFileSizeHigh) << 32) | record.nFileSizeLow;
  std::snprintf(head, sizeof head, "%08lx\t%llu\t", static_cast<unsigned long>(record.dwFileAttributes),
                static_cast<unsigned long long>(size));
  return head + format_time(record.ftLastWriteTime) + "\t" + to_utf8(name);
}

}  // namespace wfx_host
