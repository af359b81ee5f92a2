// The summary files of a repository folder: snapshots.csv (made here),
// snapshots.json (restic's own text) and repository_id.txt (its size).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "snapshots/snapshot_list.h"
#include "snapshots/text_buffer.h"

namespace tarnwick {

// The 64-character repository id and CR LF.
inline constexpr uint64_t kRepositoryIdFileSize = 66;

// NUL, line feed, carriage return and double quote cannot separate fields.
[[nodiscard]] bool csv_separator_usable(char separator) noexcept;

// Appends one field, quoted when needed, with an apostrophe before any
// formula-starting byte at the start of the field or of a line inside it.
void write_csv_field(TextBuffer& text, std::string_view field, char separator) noexcept;

// The whole CSV (UTF-8 with BOM, CR LF lines); none for an unusable separator
// or when memory ran out.
UniqueText make_snapshots_csv(const SnapshotList* list, char separator, size_t* length) noexcept;

}  // namespace tarnwick
