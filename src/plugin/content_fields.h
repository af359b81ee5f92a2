// The columns a file manager can show for the plug-in's entries: snapshot
// folders (time, ids, host, tags, paths, counts, size), repository folders
// (location, snapshot count, repository id), and the entries of a snapshot or
// a versions folder. Values come from the listing cache only: the host asks
// for them synchronously while it draws its file list, so nothing here may
// run restic or wait for one.
#pragma once
#include <cstddef>

namespace tarnwick {

enum class ContentField : int {
  time = 0,         // as restic wrote it, with seconds and zone
  date,             // the same instant as a date-time value, for sorting
  snapshot_time,    // a version's snapshot, or the snapshot itself
  id,
  short_id,
  host,
  tags,
  paths,
  size,             // units: bytes, kbytes, mbytes, gbytes
  files,
  parent,
  program_version,
  attributes,
  location,
  snapshot_count,
  repository_id,
  count,
};

// Name, units ('|' between them) and type of field `field`; the no-more-fields
// result past the last one.
int content_supported_field(int field, char* name, char* units, int capacity) noexcept;
int content_default_sort_order(int field) noexcept;

// The value of `field` for the host path `path`: its type, or empty, or no
// such field. `wide` chooses UTF-16 or ANSI text. Text is cut at a character
// boundary to fit `capacity` bytes with its terminator. Throws std::bad_alloc.
int content_value(const char16_t* path, int field, int unit, void* value, int capacity, bool wide);

// The column set the host builds for the plug-in's folders: the two-character
// "\n" between columns, widths in pixels for the name and extension columns
// and each of ours (negative: aligned right).
bool content_default_view(char16_t* contents, char16_t* headers, char16_t* widths, char16_t* options,
                          int capacity) noexcept;

}  // namespace tarnwick
