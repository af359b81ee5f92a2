/*
 * Composes a labelled, multi-line text about one snapshot, found in the list by its id. Lines
 * without data are left out: empty strings by their content, sizes, counters and times by the
 * flags of the record. Lists go through a helper that indents their further lines, single values
 * through one that keeps them on one line, and both sanitise what they append.
 */
#include "snapshots/snapshot_info.h"

#include <cstdio>
#include <string_view>

#include "snapshots/views.h"

namespace tarnwick {
namespace {

// Lines of a joined text, continued with four spaces after each line feed.
void append_lines(TextBuffer& text, std::string_view lines) {
  // Split here because sanitising would replace the line feeds. "/a" and "/b" joined by one become
  // "/a", a new line, four spaces and "/b".
  for (size_t start = 0;;) {
    size_t end = lines.find('\n', start);
    text.append_sanitised(lines.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    text.append("\n    ");
    start = end + 1;
  }
}

// A list whose elements are joined by line feeds: one element per line.
void append_list(TextBuffer& text, const char* label, std::string_view elements) {
  if (elements.empty()) return;
  text.append(label);
  append_lines(text, elements);
  text.append_byte('\n');
}

// A single value on one line: a line feed in it is a "?" like any control
// character, so the value cannot add lines that look like the text's own.
void append_value(TextBuffer& text, const char* label, std::string_view value) {
  if (value.empty()) return;
  text.append(label);
  text.append_sanitised(value);
  text.append_byte('\n');
}

}  // namespace

char* format_duration(uint64_t d, char* out, size_t capacity) noexcept {
  if (!out || capacity == 0) return out;
  // `d` counts units of 100 ns, ten million to the second. Divisions cut off rather than round:
  // 59.99 s shows as "59.9 s", 725 s as "12 min 5 s" and 3725 s as "1 h 2 min".
  uint64_t s = d / 10000000;
  if (s < 60)
    std::snprintf(out, capacity, "%u.%u s", static_cast<unsigned>(s), static_cast<unsigned>((d / 1000000) % 10));
  else if (s < 3600)
    std::snprintf(out, capacity, "%u min %u s", static_cast<unsigned>(d / 600000000), static_cast<unsigned>(s % 60));
  else
    std::snprintf(out, capacity, "%llu h %u min", static_cast<unsigned long long>(d / 36000000000ull),
                  static_cast<unsigned>((d / 600000000) % 60));
  return out;
}

UniqueText describe_snapshot(const SnapshotList* list, const char* id) noexcept {
  const Snapshot* s = find_snapshot(list, id);
  // An unknown id gives a null result rather than an empty text.
  if (!s) return nullptr;
  TextBuffer text;
  text.append_format("Snapshot %.8s of ", s->id);
  if (*s->hostname)
    text.append_sanitised(s->hostname);
  else
    text.append("(no host)");
  text.append_byte('\n');
  text.append_format("ID: %s\n", s->id);
  char time[kTimeNameCapacity];
  render_time_name("YYYY-MM-DD hh:mm:ss zzzz", s->time, time);
  text.append_format("Time: %s\n", time);
  append_value(text, "User: ", s->username);
  append_list(text, "Paths: ", s->paths);
  append_list(text, "Tags: ", s->tags);

  char size[kSizeTextCapacity], packed[kSizeTextCapacity];
  if (s->has_summary) {
    format_size(s->total_bytes_processed, size, sizeof size);
    // The number of files belongs to the counters, so a summary without them shows the size alone.
    if (s->has_counters)
      text.append_format("Size: %s in %llu files\n", size, static_cast<unsigned long long>(s->total_files_processed));
    else
      text.append_format("Size: %s\n", size);
  }
  if (s->has_counters) {
    text.append_format("Files: %llu new, %llu changed, %llu unmodified\n", static_cast<unsigned long long>(s->files_new),
                       static_cast<unsigned long long>(s->files_changed),
                       static_cast<unsigned long long>(s->files_unmodified));
    text.append_format("Folders: %llu new, %llu changed, %llu unmodified\n",
                       static_cast<unsigned long long>(s->dirs_new), static_cast<unsigned long long>(s->dirs_changed),
                       static_cast<unsigned long long>(s->dirs_unmodified));
    // Both sizes are read by the same call, so each needs a buffer of its own; a shared one would
    // show one value twice.
    text.append_format("Added to the repository: %s (%s stored)\n", format_size(s->data_added, size, sizeof size),
                       format_size(s->data_added_packed, packed, sizeof packed));
  }
  // The subtraction is unsigned, so an end before the start would wrap to an enormous duration;
  // such a pair gets no line. Equal times give "0.0 s".
  if (s->has_backup_times && s->backup_end.utc_filetime >= s->backup_start.utc_filetime) {
    // Even the largest 64-bit difference has only nine digits of hours, so 32 characters suffice.
    char duration[32];
    format_duration(s->backup_end.utc_filetime - s->backup_start.utc_filetime, duration, sizeof duration);
    text.append_format("Backup took: %s\n", duration);
  }
  if (*s->parent) {
    text.append("Parent: ");
    // Shortened to eight characters like the id in the heading; a shorter parent is kept whole.
    text.append_sanitised(std::string_view(s->parent).substr(0, 8));
    text.append_byte('\n');
  }
  append_value(text, "Program: ", s->program_version);
  return text.take(nullptr);
}

}  // namespace tarnwick
