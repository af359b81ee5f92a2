// Feeds arbitrary lines to a whole-snapshot index, finishes it and walks and
// lists every folder. The first byte picks the budget (0: none).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "snapshots/paths_in_snapshot.h"
#include "snapshots/snapshot_index.h"
#include "support/text.h"

namespace {

using namespace tarnwick;

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr uint64_t kBudgets[] = {0, 4096, 16384, 1 << 20};

struct Folder {
  uint64_t entry;
  std::string path;
  bool exact;  // every component is a plain name, so the path finds the entry
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  SnapshotIndex* index = index_create(kBudgets[data[0] % 4]);
  if (index == nullptr) return 0;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  IndexStatus status = IndexStatus::ok;
  while (!input.empty()) {
    size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    IndexStatus line_status = index_add_line(index, line.data(), line.size());
    check(status == IndexStatus::ok || line_status == status);
    status = line_status;
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  const uint64_t cost_before = index_cost(index);
  IndexStatus finished = index_finish(index);
  check(status == IndexStatus::ok || finished == status);
  if (finished != IndexStatus::ok) {
    check(index_find_folder(index, "/") == -1);
    index_free(index);
    return 0;
  }
  check(index_cost(index) <= cost_before + 8 * (index_entry_count(index) + 1) + 4);

  // Every entry but the root is the child of exactly one folder.
  uint64_t children = 0;
  for (uint64_t entry = 0; entry <= index_entry_count(index); ++entry) children += index_child_count(index, entry);
  check(children == index_entry_count(index));

  const bool unique_names = index_children_sorted(index);
  std::vector<Folder> folders{{0, "", true}};
  std::vector<FindData> records;
  while (!folders.empty()) {
    Folder folder = std::move(folders.back());
    folders.pop_back();
    const std::string path = folder.path.empty() ? "/" : folder.path;
    check(list_index_folder(index, path, &records) != ResticStatus::out_of_memory);
    const uint64_t count = index_child_count(index, folder.entry);
    for (uint64_t n = 0; n < count; ++n) {
      NodeInfo child = index_child(index, folder.entry, n);
      check(child.name != nullptr);
      if (!child.is_dir) continue;
      std::string child_path = folder.path + "/" + child.name;
      const std::string_view name = child.name;
      const bool exact = folder.exact && !name.empty() && name.find('/') == std::string_view::npos;
      const int64_t child_entry = index_child_entry(index, folder.entry, n);
      check(child_entry > 0);
      const int64_t found = index_find_folder(index, child_path);
      if (unique_names && exact) check(found == child_entry);
      if (auto wide = to_utf16(child_path); wide.has_value()) {
        std::u16string host_path = *wide;
        for (char16_t& c : host_path) c = c == u'/' ? u'\\' : c;
        check(list_folder_from_index(index, host_path.c_str(), &records) != ResticStatus::out_of_memory);
        (void)is_file_in_listing(index, host_path);
      }
      folders.push_back({static_cast<uint64_t>(child_entry), child_path, exact});
    }
  }
  index_free(index);
  return 0;
}
