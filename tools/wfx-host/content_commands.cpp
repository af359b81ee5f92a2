// fields and columns: what a file manager shows in the plug-in's own columns,
// read through the content exports the way Double Commander reads them (a
// buffer of 2049 bytes, flags 0).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command_helpers.h"
#include "command_list.h"
#include "listing.h"
#include "output.h"

namespace wfx_host {

namespace {

constexpr int kValueBytes = 2049;
constexpr int kFieldNameBytes = 256;
constexpr int kViewCapacity = 4096;

// Both positions matter: a field's place in the list is the number the plug-in knows it by, and a
// unit's place in `units` is its unit number.
struct Field {
  std::string name;
  std::vector<std::string> units;
};

// A value as the plug-in wrote it, kept raw so that it can be formatted later, outside the timed
// calls. The alignment lets the plug-in store a 64-bit number straight into the buffer.
struct RawValue {
  int type = 0;
  alignas(8) unsigned char bytes[kValueBytes] = {};
};

// Empty items are kept, so n separators give n + 1 items: "a||b" split at "|" gives "a", "" and
// "b", and empty text gives one empty item. The separator must not be empty, or the search would
// never move on.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> items;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + separator.size())
    items.push_back(text.substr(start, at - start));
  items.push_back(text.substr(start));
  return items;
}

std::vector<Field> supported_fields(const Host& host) {
  std::vector<Field> fields;
  for (int index = 0;; ++index) {
    char name[kFieldNameBytes] = {}, units[kFieldNameBytes] = {};
    // The plug-in does not tell how many fields it has; they are asked for one by one from 0 until
    // the returned type says there are no more.
    if (host.plugin.FsContentGetSupportedField(index, name, units, kFieldNameBytes) <= tarnwick::kFieldNoMoreFields)
      break;
    // Splitting an empty text would give one unit with an empty name, so a field without units is
    // handled apart.
    fields.push_back({name, *units ? split(units, "|") : std::vector<std::string>{}});
  }
  return fields;
}

void read_value(const Host& host, const std::wstring& path, int field, int unit, RawValue& value) {
  // The export takes a writable path, so it gets a copy and the caller's path cannot change.
  std::wstring copy = path;
  value.type = host.plugin.FsContentGetValueW(copy.data(), field, unit, value.bytes, kValueBytes, 0);
}

std::string format_value(const RawValue& value) {
  // The type returned with the value decides how its bytes are read. Types not handled here, among
  // them results that carry no value, become empty text.
  switch (value.type) {
    case tarnwick::kFieldStringW: return to_utf8(reinterpret_cast<const wchar_t*>(value.bytes));
    case tarnwick::kFieldString: return ansi_to_utf8(reinterpret_cast<const char*>(value.bytes));
    case tarnwick::kFieldNumeric32: {
      int32_t number;
      // Copied out rather than read through a cast pointer, since the buffer is an array of bytes
      // and not an object of the number's type.
      std::memcpy(&number, value.bytes, sizeof number);
      return std::to_string(number);
    }
    case tarnwick::kFieldNumeric64: {
      int64_t number;
      std::memcpy(&number, value.bytes, sizeof number);
      return std::to_string(number);
    }
    case tarnwick::kFieldDateTime: {
      FILETIME time;
      SYSTEMTIME utc;
      std::memcpy(&time, value.bytes, sizeof time);
      // A time outside the range Windows can convert is shown as a question mark, so it still
      // differs from a missing value.
      if (!FileTimeToSystemTime(&time, &utc)) return "?";
      char text[40];
      std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u UTC", utc.wYear, utc.wMonth, utc.wDay,
                    utc.wHour, utc.wMinute, utc.wSecond);
      return text;
    }
    default: return "";
  }
}

std::wstring child_path(const std::wstring& folder, const std::wstring& name) {
  return folder + (!folder.empty() && folder.back() == L'\\' ? L"" : L"\\") + name;
}

// Has to come before supported_fields and read_value, which call both exports without checking the
// pointers.
bool has_content_exports(const Host& host) {
  if (host.plugin.FsContentGetSupportedField && host.plugin.FsContentGetValueW) return true;
  print_diagnostic("wfx-host: the plug-in has no content exports");
  return fail(ERROR_PROC_NOT_FOUND);
}

struct Column {
  std::string header;
  int field = -1;  // -1: not a field of the plug-in's table
  int unit = 0;
};

// The default view's columns after the name and extension: "[=<fs>.FIELD]" or
// "[=<fs>.FIELD.UNIT]" between the two characters "\n".
bool default_columns(const Host& host, std::vector<Column>& columns) {
  // Checked apart from has_content_exports, because a plug-in may offer field values without a
  // default view.
  if (!host.plugin.FsContentGetDefaultViewW) return fail(ERROR_PROC_NOT_FOUND);
  // Each buffer is zeroed and one unit longer than the plug-in is told, so text that fills the
  // whole capacity still ends in a NUL.
  std::vector<wchar_t> contents(kViewCapacity + 1), headers(kViewCapacity + 1), widths(kViewCapacity + 1),
      options(kViewCapacity + 1);
  if (!host.plugin.FsContentGetDefaultViewW(contents.data(), headers.data(), widths.data(), options.data(),
                                            kViewCapacity))
    return fail(ERROR_NOT_SUPPORTED);
  std::vector<Field> fields = supported_fields(host);
  std::vector<std::string> titles = split(to_utf8(headers.data()), "\\n");
  std::vector<std::string> items = split(to_utf8(contents.data()), "\\n");
  for (size_t i = 0; i < items.size(); ++i) {
    Column column;
    // Headers and contents are matched by position; a column without a header gets an empty one.
    column.header = i < titles.size() ? titles[i] : "";
    const std::string prefix = "[=<fs>.";
    std::string item = items[i];
    if (item.rfind(prefix, 0) == 0 && item.size() > prefix.size() && item.back() == ']') {
      // Cuts away the 7 characters of the prefix and the closing bracket: "[=<fs>.Size.KB]" has 15
      // characters, so 7 are taken from position 7, "Size.KB", which splits into field and unit.
      std::vector<std::string> parts = split(item.substr(prefix.size(), item.size() - prefix.size() - 1), ".");
      for (size_t f = 0; f < fields.size(); ++f) {
        // Names are compared without regard to case. If no field matches, the column keeps field
        // -1 and is never asked for.
        if (_stricmp(fields[f].name.c_str(), parts[0].c_str()) != 0) continue;
        column.field = static_cast<int>(f);
        // Without a unit in the item, or with one the field does not list, unit 0 stays.
        for (size_t u = 0; parts.size() > 1 && u < fields[f].units.size(); ++u)
          if (_stricmp(fields[f].units[u].c_str(), parts[1].c_str()) == 0) column.unit = static_cast<int>(u);
      }
    }
    columns.push_back(column);
  }
  return true;
}

}  // namespace

bool command_fields(Host& host, const Arguments& args) {
  if (args.size() != 2) return usage_error("usage: fields PATH");
  if (!has_content_exports(host)) return false;
  std::vector<Field> fields = supported_fields(host);
  RawValue value;
  for (size_t f = 0; f < fields.size(); ++f) {
    read_value(host, args[1], static_cast<int>(f), 0, value);
    std::string text = format_value(value);
    // A field that gives no text for this path is left out instead of being printed with an empty
    // value.
    if (!text.empty()) print_line(fields[f].name + ": " + text);
  }
  return true;
}

// Works in separate passes: first the columns and paths, then all values between two clock
// readings, then formatting and printing. Anything moved into the middle pass would count as time
// of the value calls.
bool read_columns(Host& host, const std::wstring& folder, double* value_ms, size_t* values) {
  if (!has_content_exports(host)) return false;
  std::vector<Column> columns;
  if (!default_columns(host, columns)) return false;
  std::vector<WIN32_FIND_DATAW> records;
  if (DWORD error = list_folder(host, folder, records)) return fail(error);
  std::vector<std::wstring> paths;
  for (const auto& record : records) paths.push_back(child_path(folder, record_name(record)));
  // One flat array, row after row: with 3 columns, row 2 and column 1 are at 2 * 3 + 1 = 7. It is
  // allocated before the clock starts.
  std::vector<RawValue> raw(paths.size() * columns.size());
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  for (size_t r = 0; r < paths.size(); ++r)
    for (size_t c = 0; c < columns.size(); ++c)
      if (columns[c].field >= 0) read_value(host, paths[r], columns[c].field, columns[c].unit, raw[r * columns.size() + c]);
  QueryPerformanceCounter(&end);
  // The counter runs at `frequency` ticks per second: 20000 ticks at 10000000 per second are 2 ms.
  if (value_ms)
    *value_ms = static_cast<double>(end.QuadPart - start.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
  // Counts the cells, rows times columns, including those of columns with field -1.
  if (values) *values = raw.size();
  std::string header = "Name";
  for (const Column& column : columns) header += "\t" + column.header;
  print_line(header);
  for (size_t r = 0; r < records.size(); ++r) {
    std::string row = to_utf8(record_name(records[r]));
    for (size_t c = 0; c < columns.size(); ++c) row += "\t" + format_value(raw[r * columns.size() + c]);
    print_line(row);
  }
  return true;
}

bool command_columns(Host& host, const Arguments& args) {
  if (args.size() != 2) return usage_error("usage: columns FOLDER");
  return read_columns(host, args[1], nullptr, nullptr);
}

}  // namespace wfx_host
