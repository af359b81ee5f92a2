// Folder listings from `restic ls --json`: one entry as a find-data record,
// and the whole output of a per-folder `ls` parsed at once.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "support/find_data.h"
#include "support/json_reader.h"
#include "support/status.h"

namespace tarnwick {

// A time restic did not give, or gave in a form we cannot read.
inline constexpr uint64_t kNoTime = ~uint64_t{0};

// One file-system entry as read from `ls`.
struct NodeInfo {
  const char* name = nullptr;  // UTF-8, borrowed from the JSON document or the index
  bool is_dir = false;
  uint64_t size = 0;
  uint64_t mtime = 0;  // FILETIME, or kNoTime
  uint64_t atime = 0;
  uint64_t ctime = 0;
};

// Reads "name", "type", "size" and the three times of one `ls` node object.
// The name stays null when absent; "size" is read for files only.
NodeInfo read_node(const JsonValue* node) noexcept;

// Fills `record` from `node`; false when the entry must be left out (no name,
// a name that does not convert, is empty, holds "\" or "/", or is only dots
// and spaces).
[[nodiscard]] bool node_to_find_data(const NodeInfo& node, FindData* record) noexcept;

// Makes room for `needed` records: the capacity (16 when empty) doubles until
// it suffices. Throws std::bad_alloc.
void reserve_records(std::vector<FindData>& records, size_t needed);

// Appends the record of `node` unless node_to_find_data leaves it out.
// Throws std::bad_alloc.
bool append_node_record(std::vector<FindData>& records, const NodeInfo& node);

// Parses the whole standard output of `ls --json` for the folder `folder_path`
// (restic form). Returns ok with the folder's entries in restic's order,
// path_not_found (with `exists_as_file` set when the path is a file),
// unexpected_output, out_of_memory or invalid_argument. On any failure
// `records` is left empty.
[[nodiscard]] ResticStatus parse_folder_listing(std::string_view output, std::string_view folder_path,
                                                std::vector<FindData>* records, bool* exists_as_file) noexcept;

// Drops leading spaces and tabs and trailing spaces, tabs, CRs and LFs.
std::string_view trim_ls_line(std::string_view line) noexcept;

}  // namespace tarnwick
