// ls, tree and defroot: what a file manager shows of the plug-in.
#include <cstring>

#include "command_helpers.h"
#include "command_list.h"
#include "listing.h"
#include "output.h"

namespace wfx_host {

namespace {

// A folder that already ends in a backslash gets no second one: "\" and "repo" give "\repo", while
// "\repo" and "data" give "\repo\data".
std::wstring join_path(const std::wstring& folder, const std::wstring& name) {
  if (!folder.empty() && folder.back() == L'\\') return folder + name;
  return folder + L"\\" + name;
}

// Declared ahead because print_tree and tree_below call each other, once for each folder level.
bool tree_below(Host& host, const std::wstring& path, long long depth);

// Prints the records of the folder at `path` with their paths, and below each
// folder among them its own records, down to `depth` levels in all.
bool print_tree(Host& host, const std::wstring& path, const std::vector<WIN32_FIND_DATAW>& records, long long depth) {
  bool ok = true;
  for (const auto& record : records) {
    std::wstring child = join_path(path, record_name(record));
    print_line(format_record(record, child));
    // The call stands left of && so that it still runs after an earlier folder failed; with ok
    // first, one unreadable folder would silence its later siblings. At depth 1 the folder's own
    // line is printed but it is not opened.
    if ((record.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && depth > 1) ok = tree_below(host, child, depth - 1) && ok;
  }
  return ok;
}

bool tree_below(Host& host, const std::wstring& path, long long depth) {
  std::vector<WIN32_FIND_DATAW> records;
  if (DWORD error = list_folder(host, path, records)) {
    if (error == ERROR_NO_MORE_FILES) return true;  // an empty folder
    // The path follows the code because the walk goes on: the line lands among the records, and
    // false only travels up to the command's result.
    print_line("error " + std::to_string(error) + "\t" + to_utf8(path));
    return false;
  }
  return print_tree(host, path, records, depth);
}

}  // namespace

bool command_ls(Host& host, const Arguments& args) {
  if (args.size() != 2) return usage_error("usage: ls PATH");
  std::vector<WIN32_FIND_DATAW> records;
  // Unlike in tree_below, ERROR_NO_MORE_FILES counts as a failure here, so listing an empty folder
  // prints an error line.
  if (DWORD error = list_folder(host, args[1], records)) return fail(error);
  for (const auto& record : records) print_line(format_record(record, record_name(record)));
  return true;
}

bool command_tree(Host& host, const Arguments& args) {
  if (args.size() != 2 && args.size() != 3) return usage_error("usage: tree PATH [DEPTH]");
  // Without DEPTH the limit is 2 to the power of 40, more levels than a path can hold, so the walk
  // ends at the deepest folder.
  long long depth = 1LL << 40;
  if (args.size() == 3 && (!parse_number(args[2], depth) || depth < 1)) return usage_error("DEPTH is a number >= 1");
  std::vector<WIN32_FIND_DATAW> records;
  if (DWORD error = list_folder(host, args[1], records)) return fail(error);
  return print_tree(host, args[1], records, depth);
}

bool command_defroot(Host& host, const Arguments& args) {
  if (args.size() > 2) return usage_error("usage: defroot [CAPACITY]");
  long long capacity = MAX_PATH;
  // Zero and negative capacities pass, so the export can be called with them. The upper bound
  // keeps the allocation small and the cast to int exact.
  if (args.size() == 2 && (!parse_number(args[1], capacity) || capacity > 65536)) {
    return usage_error("CAPACITY is a number up to 65536");
  }
  // The filler holds no NUL, so a terminator found after the call was written by the plug-in. At
  // least one byte is allocated even for a capacity of 0.
  std::vector<char> name(static_cast<size_t>(capacity > 0 ? capacity : 1), '\xCC');
  // With no capacity the plug-in has no room for a terminator; this one lets the check below pass.
  if (capacity <= 0) name[0] = '\0';
  host.plugin.FsGetDefRootName(name.data(), static_cast<int>(capacity));
  if (std::memchr(name.data(), '\0', name.size()) == nullptr) {
    print_diagnostic("wfx-host: FsGetDefRootName left the name unterminated");
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  print_line(ansi_to_utf8(name.data()));
  return true;
}

}  // namespace wfx_host
