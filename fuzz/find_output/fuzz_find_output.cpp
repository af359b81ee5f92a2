// Parses arbitrary bytes as a `restic find --json` answer. The input's first
// line is the file's restic path, the rest restic's answer; the answer is read
// without and with a current snapshot (the first one it names).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

#include "snapshots/versions.h"

namespace {

using namespace tarnwick;

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr const char* kFormats[] = {nullptr, "YYYY", "DD.MM.YY hh-mm-ss zzzz", "x"};

void check_list(const VersionList& list) {
  check(!list.versions.empty());
  uint64_t held = 0;
  std::unordered_set<std::string_view> names;
  for (const Version& version : list.versions) {
    check(version.name != nullptr && version.snapshot_count > 0);
    check(names.insert(version.name).second);
    held += version.snapshot_count;
  }
  check(held == list.snapshots.size());
  for (const VersionSnapshot& snapshot : list.snapshots) check(snapshot.version < list.versions.size());
  std::string text;
  check(build_version_text(list, list.versions.size() - 1, "name", nullptr, nullptr, &text));
  check(text.size() < kVersionTextCapacity);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t line_end = input.find('\n');
  if (line_end == std::string_view::npos) return 0;
  std::string_view path = input.substr(0, line_end);
  std::string_view output = input.substr(line_end + 1);

  char pattern[kFindPatternCapacity];
  size_t length = make_find_pattern(path, pattern, sizeof pattern);
  check(length < sizeof pattern && pattern[length] == 0);

  VersionList list;
  FindParse result = parse_find_output(output, path, nullptr, kFormats[size % 4], &list);
  check(result != FindParse::out_of_memory);
  if (result != FindParse::ok) return 0;
  check_list(list);

  std::string current = list.snapshots.front().id;
  VersionList with_current;
  check(parse_find_output(output, path, current.c_str(), nullptr, &with_current) == FindParse::ok);
  check(with_current.versions.size() == list.versions.size());
  return 0;
}
