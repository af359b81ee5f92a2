// Folder listings from `restic ls --json`: one entry as a find-data record,
// and the whole output of a per-folder `ls` parsed at once.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "support/compact_records.h"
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

// Bound of the records kept for one folder listed by restic: about 3.5
// million entries with names of 20 characters. restic's text itself is never
// kept whole; each line is read as it arrives.
inline constexpr size_t kFolderRecordsLimit = size_t{256} << 20;

// Reads the output of `ls --json` for the folder `folder_path` (restic form)
// line by line, keeping the folder's entries in restic's order as compact
// records within `limit` bytes (CompactRecords::bytes).
class FolderListingParser {
 public:
  FolderListingParser(std::string_view folder_path, CompactRecords* records, size_t limit) noexcept
      : folder_path_(folder_path), records_(records), limit_(limit) {}
  // One line without its line feed: ok, unexpected_output (not a JSON
  // object), or out_of_memory (too_large() tells a folder past the limit).
  [[nodiscard]] ResticStatus add_line(std::string_view line) noexcept;
  // After the last line: ok, path_not_found (with `exists_as_file` set when
  // the path is a file) or unexpected_output. On any failure the records are
  // freed.
  [[nodiscard]] ResticStatus finish(bool* exists_as_file) noexcept;
  [[nodiscard]] bool too_large() const noexcept { return too_large_; }

 private:
  [[nodiscard]] ResticStatus fail(ResticStatus status) noexcept;
  std::string_view folder_path_;
  CompactRecords* records_;
  size_t limit_;
  bool any_line_ = false;
  bool seen_ = false;
  bool seen_as_dir_ = false;
  bool too_large_ = false;
  uint64_t objects_ = 0;
};

// Parses the whole standard output of `ls --json` for the folder `folder_path`
// (restic form). Returns ok with the folder's entries in restic's order,
// path_not_found (with `exists_as_file` set when the path is a file),
// unexpected_output, out_of_memory (also past `limit`) or invalid_argument.
// On any failure `records` is left empty.
[[nodiscard]] ResticStatus parse_folder_listing(std::string_view output, std::string_view folder_path,
                                                CompactRecords* records, bool* exists_as_file,
                                                size_t limit = kFolderRecordsLimit) noexcept;
// The same, expanded into whole records.
[[nodiscard]] ResticStatus parse_folder_listing(std::string_view output, std::string_view folder_path,
                                                std::vector<FindData>* records, bool* exists_as_file) noexcept;

// Drops leading spaces and tabs and trailing spaces, tabs, CRs and LFs.
std::string_view trim_ls_line(std::string_view line) noexcept;

}  // namespace tarnwick
