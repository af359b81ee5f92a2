/*
 * Keeps the entries of the four folders listed last and looks single entries up in them.
 * remember_listing stores a folder's names sorted, with the entries in the same order;
 * find_listed_entry splits a path at its last backslash, finds the folder, searches the name and
 * then asks the listing cache whether the listing still counts. All of this shares one static list
 * under one lock, taken shared for lookups and exclusively for changes.
 */
#include "plugin/listed_records.h"

#include <algorithm>
#include <list>
#include <new>
#include <string>

#include "snapshots/listing_cache.h"
#include "support/path_syntax.h"
#include "support/slim_lock.h"
#include "support/text.h"

namespace tarnwick {
namespace {

constexpr size_t kFoldersKept = 4;

struct Folder {
  std::u16string alias;
  std::u16string path;  // without trailing backslashes
  uint64_t generation = 0;
  // names[i] belongs to entries[i]; the lookup turns a position in one into an index of the other,
  // so both must change together.
  std::vector<std::u16string> names;  // sorted
  std::vector<ListedEntry> entries;   // in the order of `names`
};

struct Kept {
  SlimLock lock;
  std::list<Folder> folders;  // newest first
};

Kept& kept() {
  static Kept instance;
  return instance;
}

}  // namespace

void remember_listing(std::u16string_view alias, std::u16string_view host_path, uint64_t generation,
                      const std::vector<FindData>& records) noexcept {
  if (records.size() > kMostListedEntries) return;
  try {
    Folder folder;
    folder.alias.assign(alias);
    folder.path.assign(without_trailing_backslashes(host_path));
    folder.generation = generation;
    // Sorts positions, not records: names "b", "a" give the order 1, 0, and both vectors are
    // filled by it.
    std::vector<size_t> order(records.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return std::u16string_view(records[a].file_name) < std::u16string_view(records[b].file_name);
    });
    folder.names.reserve(records.size());
    folder.entries.reserve(records.size());
    for (size_t i : order) {
      const FindData& record = records[i];
      folder.names.emplace_back(record.file_name);
      // A high half of 1 and a low half of 5 make 4294967301 bytes.
      folder.entries.push_back({(uint64_t{record.size_high} << 32) | record.size_low,
                                from_file_time(record.last_write_time), record.attributes});
    }
    // The folder is complete by now, so the sorting and copying above hold up no lookup.
    Kept& k = kept();
    ExclusiveGuard guard(k.lock);
    // A new listing replaces the old one of the same spelling. One in other letter case may stay,
    // but lookups meet the newest first.
    k.folders.remove_if([&](const Folder& f) { return f.path == folder.path; });
    k.folders.push_front(std::move(folder));
    if (k.folders.size() > kFoldersKept) k.folders.pop_back();
  } catch (const std::bad_alloc&) {
  }
}

// `entry` may be filled even when the result is false, because the generation is checked last; use
// it only after true.
bool find_listed_entry(std::u16string_view host_path, ListedEntry* entry) noexcept {
  host_path = without_trailing_backslashes(host_path);
  size_t separator = host_path.rfind(u'\\');
  if (!entry || separator == std::u16string_view::npos) return false;
  std::u16string_view folder_path = without_trailing_backslashes(host_path.substr(0, separator));
  std::u16string_view name = host_path.substr(separator + 1);
  std::u16string alias;
  uint64_t generation = 0;
  {
    Kept& k = kept();
    SharedGuard guard(k.lock);
    const Folder* folder = nullptr;
    for (const Folder& f : k.folders) {
      // The folder matches in any letter case, the name only exactly: the names are sorted by code
      // unit, and a snapshot can hold both "A.txt" and "a.txt".
      if (iequals(f.path, folder_path)) {
        folder = &f;
        break;
      }
    }
    if (!folder) return false;
    auto found = std::lower_bound(folder->names.begin(), folder->names.end(), name,
                                  [](const std::u16string& a, std::u16string_view b) { return a < b; });
    if (found == folder->names.end() || *found != name) return false;
    *entry = folder->entries[static_cast<size_t>(found - folder->names.begin())];
    try {
      // Copied because the folder may be dropped as soon as the lock is released, and the check
      // below runs without it.
      alias = folder->alias;
    } catch (const std::bad_alloc&) {
      return false;
    }
    generation = folder->generation;
  }
  // Forgotten credentials take their listings with them.
  return listings_kept_since(alias.c_str(), generation);
}

void forget_listed_records() noexcept {
  Kept& k = kept();
  ExclusiveGuard guard(k.lock);
  k.folders.clear();
}

}  // namespace tarnwick
