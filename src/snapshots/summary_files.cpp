/*
 * Builds the CSV table of all snapshots in memory. make_snapshots_csv sorts pointers to the list's
 * records, leaving the list itself in time order, and sends each value through write_csv_field,
 * which handles quoting and formula marks. Append failures collect in the TextBuffer and surface
 * once, in the final take.
 */
#include "snapshots/summary_files.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "snapshots/views.h"
#include "support/text.h"

namespace tarnwick {
namespace {

// strchr also finds the terminating NUL of its set, so a NUL byte has to be excluded separately,
// here and in ends_cell_part.
[[nodiscard]] bool starts_formula(char c) { return std::strchr("=+-@\t\r", c) != nullptr && c != '\0'; }
[[nodiscard]] bool ends_cell_part(char c) { return std::strchr(",;|\t\n\r\"", c) != nullptr && c != '\0'; }

// Groups rows by host and paths, ignoring ASCII case; time and id then order the rows within a
// group.
[[nodiscard]] bool csv_order(const Snapshot* a, const Snapshot* b) {
  if (int c = compare_ascii_nocase(a->hostname, b->hostname)) return c < 0;
  if (int c = compare_ascii_nocase(a->paths, b->paths)) return c < 0;
  if (int c = compare_timestamps(a->time, b->time)) return c < 0;
  return std::strcmp(a->id, b->id) < 0;
}

}  // namespace

bool csv_separator_usable(char separator) noexcept {
  return separator != '\0' && separator != '\n' && separator != '\r' && separator != '"';
}

void write_csv_field(TextBuffer& text, std::string_view field, char separator) noexcept {
  bool quoted = field.find_first_of(std::string_view("\"\n\r")) != std::string_view::npos ||
                field.find(separator) != std::string_view::npos;
  if (quoted) text.append_byte('"');
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    // The preceding byte is taken from the input, not the output. With ';' as separator, a,-1
    // becomes a,'-1 because a program splitting at commas would start a cell there; =a"b becomes
    // "'=a""b".
    if (starts_formula(c) && (i == 0 || ends_cell_part(field[i - 1]))) text.append_byte('\'');
    text.append_byte(c);
    if (c == '"') text.append_byte('"');
  }
  if (quoted) text.append_byte('"');
}

UniqueText make_snapshots_csv(const SnapshotList* list, char separator, size_t* length) noexcept {
  if (length) *length = 0;
  if (!list || !csv_separator_usable(separator)) return nullptr;
  std::vector<const Snapshot*> rows;
  try {
    rows.reserve(list->snapshots.size());
    for (const SnapshotPtr& s : list->snapshots) rows.push_back(s.get());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  std::sort(rows.begin(), rows.end(), csv_order);

  TextBuffer text;
  text.append("\xEF\xBB\xBF");
  static constexpr const char* kHeader[] = {"short ID", "host", "paths", "size", "timestamp", "tags", "full ID"};
  for (size_t i = 0; i < std::size(kHeader); ++i) {
    if (i) text.append_byte(separator);
    text.append(kHeader[i]);
  }
  text.append("\r\n");
  for (const Snapshot* s : rows) {
    // Stays empty without a summary, so an unknown size differs from "0 B".
    char size[kSizeTextCapacity] = "";
    if (s->has_summary) format_size(s->total_bytes_processed, size, sizeof size);
    char time[kTimeNameCapacity];
    render_time_name("YYYY-MM-DD hh:mm:ss", s->time, time);
    // The parser accepts only ids of at least 8 characters, which keeps this short id within the
    // text.
    const std::string_view fields[] = {std::string_view(s->id, 8), s->hostname, s->paths, size, time, s->tags, s->id};
    for (size_t i = 0; i < std::size(fields); ++i) {
      if (i) text.append_byte(separator);
      write_csv_field(text, fields[i], separator);
    }
    text.append("\r\n");
  }
  return text.take(length);
}

}  // namespace tarnwick
