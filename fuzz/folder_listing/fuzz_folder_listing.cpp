// Parses arbitrary bytes as the output of `restic ls --json` for one folder.
// The input's first line is the folder path, the rest restic's output.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "snapshots/folder_listing.h"

namespace {

using namespace tarnwick;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t line_end = input.find('\n');
  if (line_end == std::string_view::npos) return 0;
  std::string_view folder = input.substr(0, line_end);
  std::string_view output = input.substr(line_end + 1);

  std::vector<FindData> records;
  bool is_file = false;
  ResticStatus status = parse_folder_listing(output, folder, &records, &is_file);
  check(status == ResticStatus::ok || status == ResticStatus::path_not_found ||
        status == ResticStatus::unexpected_output);
  if (status != ResticStatus::ok) {
    check(records.empty());
    return 0;
  }
  check(!is_file);
  for (const FindData& record : records) {
    check(record.file_name[0] != 0);
    check(record.attributes == kFolderAttributes || record.attributes == kFileAttributes);
    for (char16_t c : record.file_name) {
      if (c == 0) break;
      check(c != u'\\' && c != u'/');
    }
  }
  return 0;
}
