/*
 * Turns the JSON lines of `restic ls` into find-data records for the direct children of one
 * folder. read_node collects the fields of an object, and node_to_find_data converts them and
 * decides whether the host can show the entry. FolderListingParser takes the lines one at a time
 * through add_line and must be closed with finish, which judges from what was seen whether the
 * folder exists. After a failed add_line the records are gone and the caller stops, as
 * parse_folder_listing does for text that is already in memory.
 */
#include "snapshots/folder_listing.h"

#include <cstring>
#include <exception>
#include <new>

#include "support/text.h"
#include "support/timestamp.h"

namespace tarnwick {
namespace {

// A missing or unreadable time becomes kNoTime and not 0, so that node_to_find_data can tell it
// from a real value and fall back.
uint64_t read_time(const JsonValue* node, const char* member) noexcept {
  const char* text = json_string(json_member(node, member));
  Timestamp time;
  if (text == nullptr || !parse_timestamp(text, &time)) return kNoTime;
  return time.utc_filetime;
}

// A name the host cannot show: empty, holding a path separator, or made only
// of dots and spaces. One pass, as this runs for every listed entry.
[[nodiscard]] bool unshowable(std::string_view name) noexcept {
  // Starts as true, so an empty name is refused without a test of its own. "..." is refused as
  // well, ".a" is not.
  bool only_dots_and_spaces = true;
  for (char c : name) {
    if (c == '\\' || c == '/') return true;
    if (c != '.' && c != ' ') only_dots_and_spaces = false;
  }
  return only_dots_and_spaces;
}

// False when json_string finds no text, so a member of another kind never matches.
[[nodiscard]] bool is_string(const JsonValue* value, const char* text) noexcept {
  const char* s = json_string(value);
  return s != nullptr && std::strcmp(s, text) == 0;
}

}  // namespace

// For " {x}\r\n" the last kept character is at 3 and the first at 1, which gives the three
// characters "{x}". Once `end` is found, `start` cannot be npos.
std::string_view trim_ls_line(std::string_view line) noexcept {
  size_t end = line.find_last_not_of(" \t\r\n");
  if (end == std::string_view::npos) return {};
  size_t start = line.find_first_not_of(" \t");
  return line.substr(start, end + 1 - start);
}

NodeInfo read_node(const JsonValue* node) noexcept {
  NodeInfo info;
  info.name = json_string(json_member(node, "name"));
  info.is_dir = is_string(json_member(node, "type"), "dir");
  // An unreadable size counts as 0 and does not cost the entry its place in the listing.
  if (!info.is_dir && !json_uint64(json_member(node, "size"), &info.size)) info.size = 0;
  info.mtime = read_time(node, "mtime");
  info.atime = read_time(node, "atime");
  info.ctime = read_time(node, "ctime");
  return info;
}

// The record is blank whenever this returns false, so no part of a refused entry is left in it.
bool node_to_find_data(const NodeInfo& node, FindData* record) noexcept {
  clear_find_data(*record);
  if (node.name == nullptr) return false;
  std::string_view name = node.name;
  if (unshowable(name)) return false;
  // A failed conversion may already have written into file_name, hence the second clearing.
  if (utf8_to_utf16(name, record->file_name, std::size(record->file_name)) <= 0) {
    clear_find_data(*record);
    return false;
  }
  if (node.is_dir) {
    record->attributes = kFolderAttributes;
  } else {
    record->attributes = kFileAttributes;
    set_find_data_size(*record, node.size);
  }
  // mtime is first used for all three times, then ctime and atime replace their own where given;
  // the order matters. With mtime alone the three are equal. Without mtime, the write time becomes
  // kUnknownTime.
  if (node.mtime == kNoTime) {
    record->last_write_time = to_file_time(kUnknownTime);
  } else {
    record->creation_time = record->last_access_time = record->last_write_time = to_file_time(node.mtime);
  }
  if (node.ctime != kNoTime) record->creation_time = to_file_time(node.ctime);
  if (node.atime != kNoTime) record->last_access_time = to_file_time(node.atime);
  return true;
}

// Doubling keeps appends of one record from reallocating each time: a capacity of 16 with 40
// needed goes through 32 to 64. Above half of max_size the capacity jumps to `needed`, as doubling
// would pass the vector's limit.
void reserve_records(std::vector<FindData>& records, size_t needed) {
  if (needed <= records.capacity()) return;
  size_t capacity = records.capacity() == 0 ? 16 : records.capacity();
  while (capacity < needed) capacity = capacity > records.max_size() / 2 ? needed : capacity * 2;
  records.reserve(capacity);
}

// Builds the record in place and removes it again when it is refused, so the size is unchanged on
// false.
bool append_node_record(std::vector<FindData>& records, const NodeInfo& node) {
  reserve_records(records, records.size() + 1);
  records.emplace_back();
  if (node_to_find_data(node, &records.back())) return true;
  records.pop_back();
  return false;
}

// Hands the status back so that a caller can free the records and return in one step.
ResticStatus FolderListingParser::fail(ResticStatus status) noexcept {
  *records_ = CompactRecords();  // the memory goes back at once
  return status;
}

// Lines that do not concern the folder also give ok: blank ones, other message types, deeper
// entries and names that cannot be shown.
ResticStatus FolderListingParser::add_line(std::string_view text) noexcept {
  // Set for blank lines too, so finish can tell output without any object from no output at all.
  any_line_ = true;
  std::string_view line = trim_ls_line(text);
  if (line.empty()) return ResticStatus::ok;
  try {
    JsonDocumentPtr document = json_parse_owned(line.data(), line.size());
    const JsonValue* object = json_root(document.get());
    if (object == nullptr || object->kind != JsonKind::object) return fail(ResticStatus::unexpected_output);
    // Counted before the message type is looked at: output with no node in it is still valid
    // restic output.
    ++objects_;
    const char* path_text = json_string(json_member(object, "path"));
    if (!is_string(json_member(object, "message_type"), "node") || path_text == nullptr) return ResticStatus::ok;
    std::string_view path = path_text;
    // The folder's own line is not an entry but the proof that the path exists, and its type tells
    // folder from file.
    if (path == folder_path_) {
      seen_ = true;
      seen_as_dir_ = seen_as_dir_ || is_string(json_member(object, "type"), "dir");
      return ResticStatus::ok;
    }
    // The part of a child's path after the folder: "/" + its name.
    const std::string_view prefix = folder_path_ == "/" ? std::string_view{} : folder_path_;
    // For the folder "/a/b", "/a/b/c" passes, "/a/bc" is too short and "/a/bcd" has no "/" at
    // position 4. The length test comes first; it keeps that index in range and rules out an empty
    // name.
    if (path.size() <= prefix.size() + 1 || path.substr(0, prefix.size()) != prefix || path[prefix.size()] != '/')
      return ResticStatus::ok;
    // A further "/" means a deeper entry, such as "/a/b/c/d".
    if (path.find('/', prefix.size() + 1) != std::string_view::npos) return ResticStatus::ok;
    FindData record;
    if (!node_to_find_data(read_node(object), &record)) return ResticStatus::ok;
    if (!records_->add_within(record, limit_)) {
      too_large_ = true;
      return fail(ResticStatus::out_of_memory);
    }
    return ResticStatus::ok;
  } catch (const std::exception&) {  // bad_alloc, or length_error past what a 32-bit vector holds
    return fail(ResticStatus::out_of_memory);
  }
}

ResticStatus FolderListingParser::finish(bool* exists_as_file) noexcept {
  *exists_as_file = false;
  // Without any line, the root gives an empty listing and another folder gives path_not_found.
  if (objects_ == 0 && any_line_) return fail(ResticStatus::unexpected_output);
  // The root needs no line of its own; another folder must have been seen as a directory.
  if (folder_path_ == "/" || seen_as_dir_) {
    // The listing is kept while the host reads it: without the room growth left.
    try {
      // A failed shrink does not fail the listing; it merely keeps the spare room.
      records_->shrink();
    } catch (const std::bad_alloc&) {
    }
    return ResticStatus::ok;
  }
  *exists_as_file = seen_;
  // The path was seen, but not as a folder, or was not seen at all; `seen_` tells the two apart.
  return fail(ResticStatus::path_not_found);
}

ResticStatus parse_folder_listing(std::string_view output, std::string_view folder_path, CompactRecords* records,
                                  bool* exists_as_file, size_t limit) noexcept {
  if (records == nullptr || exists_as_file == nullptr) return ResticStatus::invalid_argument;
  records->clear();
  *exists_as_file = false;
  FolderListingParser parser(folder_path, records, limit);
  size_t pos = 0;
  while (pos < output.size()) {
    // A last line without a line feed is read too: "x\ny" and "x\ny\n" both give two lines.
    size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    ResticStatus status = parser.add_line(output.substr(pos, end - pos));
    // finish is skipped here; add_line has already freed the records.
    if (status != ResticStatus::ok) return status;
    pos = end + 1;
  }
  return parser.finish(exists_as_file);
}

ResticStatus parse_folder_listing(std::string_view output, std::string_view folder_path,
                                  std::vector<FindData>* records, bool* exists_as_file) noexcept {
  if (records == nullptr || exists_as_file == nullptr) return ResticStatus::invalid_argument;
  records->clear();
  CompactRecords compact;
  ResticStatus status = parse_folder_listing(output, folder_path, &compact, exists_as_file);
  if (status != ResticStatus::ok) return status;
  try {
    *records = compact.expand_all();
  } catch (const std::exception&) {
    // The exception comes before the assignment, so `records` is still empty from the clear above.
    return ResticStatus::out_of_memory;
  }
  return ResticStatus::ok;
}

}  // namespace tarnwick
