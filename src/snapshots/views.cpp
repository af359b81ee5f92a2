/*
 * Files snapshots into an in-memory folder tree and resolves backslash-separated paths against it.
 * build_snapshot_views() drives ViewBuilder, which finds nodes through a hash table while adding
 * them and finally lays out each folder's children as a sorted range; lookups and listings rely on
 * that order, so they need a finished tree. resolve_view_path() walks down with find_child(),
 * answers the summary files at the root itself and passes what follows a snapshot entry on to
 * map_snapshot_path(). could_resolve_view_path() judges the same paths by their form alone, so a
 * change to how names are made must be mirrored there.
 */
#include "snapshots/views.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_map>

#include "snapshots/summary_files.h"
#include "snapshots/unc_paths.h"
#include "support/json_reader.h"
#include "support/text.h"
#include "support/time_format.h"

namespace tarnwick {
namespace {

constexpr size_t kMaxBaseNameBytes = 255;
// An entry name is at most 255 bytes plus the longest suffix, "-4294967295" with 11, so 266 bytes,
// and stays whole below this limit.
constexpr size_t kMaxArrowNameBytes = 287;
constexpr size_t kMaxFolderNameUnits = 255;
constexpr size_t kMaxComponentUnits = 259;
// A UTF-16 unit takes at most 3 bytes in UTF-8, so 259 units need no more than 777.
constexpr size_t kMaxComponentBytes = 780;

// Builds the tree: nodes are found by (parent, name) through an
// open-addressing table while building; afterwards by the sorted children.
class ViewBuilder {
 public:
  // The root is the first node and never enters the hash table. Nodes are passed around as
  // pointers while more are added, which relies on tree_.nodes keeping its elements in place.
  explicit ViewBuilder(ViewTree& tree) : tree_(tree), slots_(1024, nullptr) { tree_.nodes.emplace_back(); }

  ViewNode* root() { return &tree_.nodes.front(); }

  // The parent is part of the key, so the same name can exist in many folders. Stopping at the
  // first empty slot is right because no node is ever taken out of the table while building.
  ViewNode* find(const ViewNode* parent, std::string_view name) const {
    size_t mask = slots_.size() - 1;
    for (size_t i = hash(parent, name) & mask;; i = (i + 1) & mask) {
      ViewNode* node = slots_[i];
      if (!node) return nullptr;
      if (node->parent == parent && node->name() == name) return node;
    }
  }

  // Does not look for an existing child of that name; the caller must know there is none, or the
  // folder would list the name twice.
  ViewNode* create(ViewNode* parent, std::string_view name) {
    // Keeps more than half of the slots empty, so that probing ends: for the 512th node, 2 * 512 +
    // 2 = 1026 exceeds 1024 and the table doubles.
    if (slots_.size() < 2 * (nodes_ + 1) + 2) grow();
    const char* text = tree_.names.add(name);
    ViewNode& node = tree_.nodes.emplace_back();
    node.name_text = text;
    node.name_length = static_cast<uint32_t>(name.size());
    node.parent = parent;
    ++parent->child_count;  // counted here, placed by finish()
    insert(&node);
    ++nodes_;
    return &node;
  }

  ViewNode* find_or_create(ViewNode* parent, std::string_view name) {
    ViewNode* node = find(parent, name);
    return node ? node : create(parent, name);
  }

  // Files the snapshot under `base` (with "-1", "-2", ... when taken).
  ViewNode* add_entry(ViewNode* folder, std::string_view base, const char* id, uint64_t time, bool with_latest) {
    // The cut comes before the search, so long texts that agree in what is kept compete for one
    // name and get suffixes.
    base = base.substr(0, utf8_cut_length(base, kMaxBaseNameBytes));
    std::string name(base);
    if (find(folder, name)) {
      // Names are never removed, so the suffixes below the last one found for
      // this base are still taken: continue from there.
      SuffixHint& hint = hints_[folder];
      // Only the last base is remembered for a folder. Three snapshots at T give T, T-1 and T-2
      // and leave `last` at 2, so a fourth tries T-3 at once. Returning to an earlier base starts
      // again at -1, which takes longer but still ends at a free name.
      if (hint.base != base) hint = SuffixHint{std::string(base), 0};
      do {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "-%u", ++hint.last);
        name.assign(base).append(suffix);
      } while (find(folder, name));
    }
    ViewNode* entry = create(folder, name);
    entry->snapshot_id = id;
    entry->newest_time = time;
    // A folder carries the newest time of everything below it, so the time is passed up as far as
    // the root.
    for (ViewNode* up = folder; up; up = up->parent) up->newest_time = std::max(up->newest_time, time);
    // The entry filed last becomes the latest one, whatever its time, so the order in which
    // snapshots are added matters.
    if (with_latest) folder->latest = entry;
    return entry;
  }

  // Places every node in its parent's range of child_list, sorted by name.
  void finish() {
    // With the table emptied, find() and create() must not be called any more.
    slots_ = {};
    hints_.clear();
    // The root is nobody's child, hence one place fewer than there are nodes. The child arrays
    // point into this vector, so it must not be resized afterwards.
    tree_.child_list.resize(tree_.nodes.size() - 1);
    // Ranges follow the order of creation: the root's 4 children take places 0 to 3, and the
    // children of "hosts", the next node, start at 4. Each count from create() is used up here and
    // reset to serve as the fill position in the next loop, which needs all ranges to be set
    // first.
    size_t offset = 0;
    for (ViewNode& node : tree_.nodes) {
      node.child_array = tree_.child_list.data() + offset;
      offset += node.child_count;
      node.child_count = 0;
    }
    for (ViewNode& node : tree_.nodes)
      if (node.parent) node.parent->child_array[node.parent->child_count++] = &node;
    // Sorts by bytes, the order that the binary searches in find_child() and view_entries()
    // expect.
    for (ViewNode& node : tree_.nodes)
      std::sort(node.child_array, node.child_array + node.child_count,
                [](const ViewNode* a, const ViewNode* b) { return a->name() < b->name(); });
  }

 private:
  struct SuffixHint {
    std::string base;
    unsigned last = 0;
  };

  static size_t hash(const ViewNode* parent, std::string_view name) {
    // Starting from the parent's address spreads equal names, such as one time in several folders,
    // over different slots.
    uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(parent)) ^ 0x14650fb0739d0383ull;
    for (unsigned char c : name) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
    return static_cast<size_t>(h);
  }

  void insert(ViewNode* node) {
    size_t mask = slots_.size() - 1;
    size_t i = hash(node->parent, node->name()) & mask;
    while (slots_[i]) i = (i + 1) & mask;
    slots_[i] = node;
  }

  void grow() {
    // A node's slot depends on the table size, so each one is inserted anew instead of being
    // copied across.
    std::vector<ViewNode*> old(slots_.size() * 2, nullptr);
    old.swap(slots_);
    for (ViewNode* node : old)
      if (node) insert(node);
  }

  ViewTree& tree_;
  std::vector<ViewNode*> slots_;
  size_t nodes_ = 0;
  std::unordered_map<const ViewNode*, SuffixHint> hints_;
};

// The names of a folder's two arrow entries: the prefix and the newest
// entry's name, and the prefix and its short id.
void make_arrow_names(const ViewNode* latest, std::array<std::string, 2>* names) {
  // `latest` must be a snapshot entry whose id has at least 8 characters, since exactly 8 are
  // copied below.
  std::string_view target = latest->name();
  (*names)[0].assign(kLatestArrowPrefix).append(target.substr(0, utf8_cut_length(target, kMaxArrowNameBytes)));
  (*names)[1].assign(kLatestArrowPrefix).append(latest->snapshot_id, 8);
}

// True when only backslashes follow, so a trailing one after a file name does no harm.
[[nodiscard]] bool at_end(std::u16string_view rest, size_t pos) {
  while (pos < rest.size() && rest[pos] == u'\\') ++pos;
  return pos == rest.size();
}

// "." and ".." name no entry of a snapshot; restic would resolve them and
// list or copy another entry than the one named. Nor does a name holding "/":
// listings leave such names out, and restic would take the "/" as a separator.
[[nodiscard]] bool names_no_snapshot_entry(std::u16string_view path) {
  if (path.find(u'/') != std::u16string_view::npos) return true;
  for (size_t start = 0; start < path.size();) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    std::u16string_view name = path.substr(start, end - start);
    // Whole components are compared, so "..." and "a..b" pass.
    if (name == u"." || name == u"..") return true;
    start = end + 1;
  }
  return false;
}

[[nodiscard]] bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Setting bit 0x20 folds 'A' (0x41) onto 'a' (0x61), so both cases are accepted.
[[nodiscard]] bool is_hex_digit(char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// Nothing, or the "-N" that add_entry appends to a name already taken.
[[nodiscard]] bool fits_suffix(std::string_view rest) {
  // "" and "-12" fit, "-" and "-1a" do not.
  return rest.empty() || (rest.size() > 1 && rest[0] == '-' && std::all_of(rest.begin() + 1, rest.end(), is_digit));
}

// A name render_time_name could give under `format`, with a suffix; letters
// in any ASCII case, as find_child compares.
[[nodiscard]] bool fits_time_name(std::string_view name, const char* format) {
  // match_time_name tells how much of the name the format accounts for; whatever remains must be a
  // suffix.
  size_t matched = match_time_name(name, format);
  return matched != std::string_view::npos && fits_suffix(name.substr(matched));
}

// An entry under "ids" gets a suffix when two ids share their first 8 digits, whereas an arrow
// name ends right after them.
[[nodiscard]] bool fits_short_id(std::string_view name, bool with_suffix) {
  if (name.size() < 8 || !std::all_of(name.begin(), name.begin() + 8, is_hex_digit)) return false;
  return with_suffix ? fits_suffix(name.substr(8)) : name.size() == 8;
}

// A snapshot entry of a time-named folder: a time name, "latest" or an arrow.
[[nodiscard]] bool fits_entry_name(std::string_view name, const char* format) {
  if (fits_time_name(name, format) || iequals_ascii(name, kLatestName)) return true;
  size_t prefix = kLatestArrowPrefix.size();
  if (name.size() <= prefix || !iequals_ascii(name.substr(0, prefix), kLatestArrowPrefix)) return false;
  // Both forms that make_arrow_names() writes are allowed: the entry's name, possibly with its
  // suffix, and the bare short id.
  std::string_view target = name.substr(prefix);
  return fits_time_name(target, format) || fits_short_id(target, false);
}

// A host or tag folder as folder_name_from_text makes it.
[[nodiscard]] bool fits_group_name(std::string_view name) {
  // folder_name_from_text() turns dots and spaces at the end into "_" and an empty text into "_",
  // so no folder has such a name.
  if (name.empty() || name.back() == '.' || name.back() == ' ') return false;
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return is_reserved_in_name(static_cast<unsigned char>(c)); });
}

[[nodiscard]] ResticStatus resolve_summary_file(const SnapshotList* list, bool csv, char separator, PathResolution* r) {
  if (csv) {
    // The root listing omits the CSV file for such a separator, so asking for it by name must not
    // find it either.
    if (!csv_separator_usable(separator)) {
      r->kind = ResolutionKind::not_found;
      return ResticStatus::ok;
    }
    size_t length = 0;
    UniqueText text = make_snapshots_csv(list, separator, &length);
    if (!text) return ResticStatus::out_of_memory;
    r->content.assign(text.get(), length);
  } else {
    r->content = list->json_text;
  }
  r->kind = ResolutionKind::summary_file;
  r->content_time = list->read_time;
  return ResticStatus::ok;
}

}  // namespace

// Different texts can end up with the same name: "a." and "a_" both give "a_", and null gives "_"
// like an empty text. build_snapshot_views() then files their snapshots in one folder.
std::string folder_name_from_text(const char* text) {
  std::string_view in(text ? text : "");
  auto bytes = reinterpret_cast<const unsigned char*>(in.data());
  std::string name;
  size_t units = 0;
  for (size_t i = 0; i < in.size();) {
    char32_t code_point;
    size_t n = decode_utf8(bytes + i, in.size() - i, code_point);
    // A four-byte character takes a surrogate pair, and one that would pass 255 units is left out
    // whole.
    size_t add = n == 4 ? 2 : 1;
    if (units + add > kMaxFolderNameUnits) break;
    units += add;
    // When nothing decodes, a single byte is replaced and reading resumes at the next one, so the
    // characters after it survive.
    if (n == 0 || (n == 1 && is_reserved_in_name(bytes[i]))) {
      name += '_';
      i += 1;
    } else {
      name.append(in.data() + i, n);
      i += n;
    }
  }
  // Works backwards until another character appears: "a. " becomes "a__". Replacing instead of
  // removing means that a text of dots alone still gives a name.
  for (size_t i = name.size(); i > 0 && (name[i - 1] == '.' || name[i - 1] == ' '); --i) name[i - 1] = '_';
  if (name.empty()) name = "_";
  return name;
}

// Returns a NUL-terminated copy that stays where it is as long as the pool keeps its blocks: a
// full block is left alone and a new one is started.
const char* NamePool::add(std::string_view text) {
  if (used_ + text.size() + 1 > kBlockBytes) {
    // A text too long for a normal block gets one of its own size. `used_` then exceeds
    // kBlockBytes, so the next call opens a fresh block.
    blocks_.push_back(std::make_unique<char[]>(std::max(kBlockBytes, text.size() + 1)));
    used_ = 0;
  }
  char* copy = blocks_.back().get() + used_;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  used_ += text.size() + 1;
  return copy;
}

// The entries only view their names, in the tree or in `arrow_names`, so both must outlive the
// result and the two strings must not change meanwhile. A snapshot entry yields nothing, since its
// contents are not part of the tree.
std::vector<ViewEntry> view_entries(const ViewNode* folder, std::array<std::string, 2>* arrow_names) {
  std::vector<ViewEntry> entries;
  if (!folder || folder->snapshot_id) return entries;
  entries.reserve(folder->child_count + (folder->latest ? 3 : 0));
  for (const ViewNode* child : folder->children()) entries.push_back({child->name(), child, child->newest_time});
  if (const ViewNode* latest = folder->latest) {
    make_arrow_names(latest, arrow_names);
    for (std::string_view name : {kLatestName, std::string_view((*arrow_names)[0]), std::string_view((*arrow_names)[1])}) {
      // Inserting at the lower bound keeps the list sorted. The check that follows also drops the
      // second arrow name should it equal the first.
      auto at = std::lower_bound(entries.begin(), entries.end(), name,
                                 [](const ViewEntry& e, std::string_view n) { return e.name < n; });
      if (at != entries.end() && at->name == name) continue;  // a stored entry of that name stays
      entries.insert(at, ViewEntry{name, latest, latest->newest_time});
    }
  }
  return entries;
}

// Files each snapshot by short id, by time, by host and by tag: one from host "web" with tags "a"
// and "b" gets five entries. Returns 0 on success and 2 for bad arguments or lack of memory.
int build_snapshot_views(const SnapshotItem* items, size_t count, const char* format, SnapshotList* list) noexcept {
  if (!list || (count && !items)) return 2;
  try {
    list->tree = std::make_unique<ViewTree>();
    list->ids.clear();
    list->snapshots.clear();
    list->ids.reserve(count);  // the records point into ids: it must never reallocate
    list->snapshots.reserve(count);
    ViewBuilder builder(*list->tree);
    ViewNode* root = builder.root();
    ViewNode* hosts = builder.create(root, "hosts");
    ViewNode* ids = builder.create(root, "ids");
    ViewNode* by_time = builder.create(root, "snapshots");
    ViewNode* tags = builder.create(root, "tags");

    for (size_t i = 0; i < count; ++i) {
      const SnapshotItem& item = items[i];
      SnapshotIdText& id_text = list->ids.emplace_back();
      std::snprintf(id_text.data(), id_text.size(), "%s", item.id);
      const char* id = id_text.data();
      list->snapshots.push_back(make_snapshot_record(item, id));
      list->count = list->snapshots.size();

      char time_name[kTimeNameCapacity];
      render_time_name(format ? format : kDefaultTimeFormat, item.time, time_name);
      uint64_t time = item.time.utc_filetime;
      // Passing false leaves "ids" without a latest entry, and so without arrow names; the time
      // folders get them.
      builder.add_entry(ids, std::string_view(id, 8), id, time, false);
      builder.add_entry(by_time, time_name, id, time, true);
      builder.add_entry(builder.find_or_create(hosts, folder_name_from_text(item.hostname)), time_name, id, time, true);
      if (item.tags && item.tags->kind == JsonKind::array) {
        for (const JsonValue* tag = item.tags->first_child; tag; tag = tag->next_sibling) {
          const char* text = json_string(tag);
          if (!text) continue;
          // The test below can compare addresses, because each snapshot has its own element in
          // `ids` and only an earlier tag of this same snapshot can have left this pointer here.
          ViewNode* folder = builder.find_or_create(tags, folder_name_from_text(text));
          // Two tags that share a folder name file the snapshot there once.
          if (folder->latest && folder->latest->snapshot_id == id) continue;
          builder.add_entry(folder, time_name, id, time, true);
        }
      }
    }
    // Until this has run, no folder can reach its children, so after a failure above the tree must
    // not be searched.
    builder.finish();
    return 0;
  } catch (const std::bad_alloc&) {
    return 2;
  }
}

// An exact name wins over one that differs in case: with hosts "Web" and "web", the name "web"
// finds its own folder and "WEB" finds "Web", the first in byte order.
const ViewNode* find_child(const ViewNode* folder, std::string_view name) noexcept {
  if (!folder || folder->snapshot_id) return nullptr;
  std::span<ViewNode* const> children = folder->children();
  auto it = std::lower_bound(children.begin(), children.end(), name,
                             [](const ViewNode* child, std::string_view n) { return child->name() < n; });
  if (it != children.end() && (*it)->name() == name) return *it;
  std::array<std::string, 2> arrows;
  std::string_view latest_names[3];
  size_t latest_count = 0;
  // "latest" and the arrow names have no nodes of their own; they lead to the newest entry's node.
  // The strings in `arrows` must live as long as the views taken of them here.
  if (folder->latest) {
    try {
      make_arrow_names(folder->latest, &arrows);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    latest_names[0] = kLatestName;
    latest_names[1] = arrows[0];
    latest_names[2] = arrows[1];
    latest_count = 3;
  }
  std::span<const std::string_view> names(latest_names, latest_count);
  for (std::string_view latest : names)
    if (latest == name) return folder->latest;
  // The first case-insensitive match in name order, among both kinds.
  const ViewNode* found = nullptr;
  std::string_view found_name;
  for (const ViewNode* child : children) {
    if (!iequals_ascii(child->name(), name)) continue;
    found = child;
    found_name = child->name();
    break;
  }
  for (std::string_view latest : names) {
    // A stored match gives way only to a name that sorts strictly before it, so the result is the
    // first match in the merged order that view_entries() lists.
    if (!iequals_ascii(latest, name) || (found && found_name <= latest)) continue;
    found = folder->latest;
    found_name = latest;
  }
  return found;
}

ResticStatus list_view_folder(const ViewNode* node, bool at_root, bool csv_made, uint64_t csv_size, uint64_t json_size,
                              uint64_t file_time, CompactRecords* records) noexcept {
  if (!node || !records) return ResticStatus::invalid_argument;
  records->clear();
  // A snapshot entry has no children either, so it too gives an empty listing.
  if (node->child_count == 0 && !at_root) return ResticStatus::ok;
  try {
    std::array<std::string, 2> arrow_names;
    std::vector<ViewEntry> entries = view_entries(node, &arrow_names);
    size_t name_bytes = 0;
    for (const ViewEntry& entry : entries) name_bytes += entry.name.size();
    // The three file names take 13 + 14 + 17 = 44 characters, within the extra 64.
    records->reserve(entries.size() + 3, name_bytes + 64);  // 64: the summary files' names
    for (const ViewEntry& entry : entries) (void)records->add(entry.name, kFolderAttributes, entry.newest_time);
    if (at_root) {
      if (csv_made) records->add(u"snapshots.csv", kFileAttributes, file_time, csv_size);
      records->add(u"snapshots.json", kFileAttributes, file_time, json_size);
      records->add(u"repository_id.txt", kFileAttributes, file_time, kRepositoryIdFileSize);
    }
    return ResticStatus::ok;
  } catch (const std::bad_alloc&) {
    // Records added before the failure are dropped, so a caller never sees half a folder.
    records->clear();
    return ResticStatus::out_of_memory;
  }
}

// False means that no snapshot list could make this path resolve; true means only that the form
// fits, and the tree has to decide. Whatever resolve_view_path() can find must therefore pass
// here.
bool could_resolve_view_path(std::u16string_view rest, const char* time_format) noexcept {
  // Without a valid format the time names cannot be predicted, so nothing is ruled out.
  if (!time_format || !check_time_format(time_format)) return true;
  if (names_no_snapshot_entry(rest)) return false;
  enum class Level { root, summary_file, groups, time_entries, id_entries, inside };
  // The level says what the next component may be. In "hosts\web\latest\etc" it goes from root to
  // groups, time_entries and inside; a path that stops earlier names a folder and passes.
  Level level = Level::root;
  for (size_t pos = 0; pos < rest.size();) {
    size_t end = rest.find(u'\\', pos);
    if (end == std::u16string_view::npos) end = rest.size();
    std::u16string_view component = rest.substr(pos, end - pos);
    pos = end + 1;
    // Empty components come from doubled or trailing backslashes. Below a snapshot entry the names
    // belong to the snapshot, so they are not checked here.
    if (component.empty() || level == Level::inside) continue;
    char bytes[kMaxComponentBytes + 1];
    std::ptrdiff_t n = component.size() <= kMaxComponentUnits ? utf16_to_utf8(component, bytes, sizeof bytes) : -1;
    if (n < 0) return false;
    std::string_view name(bytes, static_cast<size_t>(n));
    switch (level) {
      case Level::root:
        if (iequals_ascii(name, "snapshots.csv") || iequals_ascii(name, "snapshots.json") ||
            iequals_ascii(name, "repository_id.txt"))
          level = Level::summary_file;
        else if (iequals_ascii(name, "hosts") || iequals_ascii(name, "tags"))
          level = Level::groups;
        else if (iequals_ascii(name, "snapshots"))
          level = Level::time_entries;
        else if (iequals_ascii(name, "ids"))
          level = Level::id_entries;
        else
          return false;
        break;
      // Reached only by a non-empty component, so "snapshots.csv\" passes but "snapshots.csv\x"
      // does not.
      case Level::summary_file: return false;
      case Level::groups:
        if (!fits_group_name(name)) return false;
        level = Level::time_entries;
        break;
      case Level::time_entries:
        if (!fits_entry_name(name, time_format)) return false;
        level = Level::inside;
        break;
      case Level::id_entries:
        if (!fits_short_id(name, true)) return false;
        level = Level::inside;
        break;
      case Level::inside: break;
    }
  }
  return true;
}

// A path that leads nowhere is not an error: the status is ok and the kind is not_found. Other
// statuses stand for bad arguments, lack of memory or what the called functions report.
ResticStatus resolve_view_path(const SnapshotList* list, std::u16string_view rest, bool want_listing,
                               char csv_separator, PathResolution* resolution) noexcept {
  if (!list || !list->tree || !resolution) return ResticStatus::invalid_argument;
  try {
    PathResolution& r = *resolution;
    const ViewNode* root = list->tree->root();
    const ViewNode* node = root;
    size_t pos = 0;
    for (;;) {
      while (pos < rest.size() && rest[pos] == u'\\') ++pos;
      if (pos == rest.size()) {
        r.kind = ResolutionKind::view_folder;
        if (!want_listing) return ResticStatus::ok;
        bool csv_made = false;
        uint64_t csv_size = 0;
        // The CSV text is built here only to learn its size and is then discarded. If it cannot be
        // built, the listing leaves the file out.
        if (node == root && csv_separator_usable(csv_separator)) {
          size_t length = 0;
          csv_made = make_snapshots_csv(list, csv_separator, &length) != nullptr;
          csv_size = length;
        }
        return list_view_folder(node, node == root, csv_made, csv_size, list->json_length, list->read_time,
                                &r.view_records);
      }
      size_t end = rest.find(u'\\', pos);
      if (end == std::u16string_view::npos) end = rest.size();
      std::u16string_view component = rest.substr(pos, end - pos);
      char name[kMaxComponentBytes + 1];
      std::ptrdiff_t n = component.size() <= kMaxComponentUnits ? utf16_to_utf8(component, name, sizeof name) : -1;
      if (n < 0) {
        r.kind = ResolutionKind::not_found;
        return ResticStatus::ok;
      }
      std::string_view text(name, static_cast<size_t>(n));
      // The summary files have no nodes in the tree, so they are recognised before find_child() is
      // asked, and only directly under the root.
      if (node == root) {
        bool csv = iequals_ascii(text, "snapshots.csv");
        if (csv || iequals_ascii(text, "snapshots.json")) {
          if (!at_end(rest, end)) {
            r.kind = ResolutionKind::not_found;
            return ResticStatus::ok;
          }
          return resolve_summary_file(list, csv, csv_separator, &r);
        }
        if (iequals_ascii(text, "repository_id.txt")) {
          r.kind = at_end(rest, end) ? ResolutionKind::repository_id : ResolutionKind::not_found;
          return ResticStatus::ok;
        }
      }
      const ViewNode* child = find_child(node, text);
      if (!child) {
        r.kind = ResolutionKind::not_found;
        return ResticStatus::ok;
      }
      if (child->snapshot_id) {
        r.kind = ResolutionKind::snapshot;
        std::snprintf(r.snapshot_id, sizeof r.snapshot_id, "%s", child->snapshot_id);
        // The remainder keeps its leading backslash: "hosts\web\latest\etc" leaves "\etc", and the
        // entry itself leaves an empty path.
        r.snapshot_path.assign(rest.substr(end));
        if (names_no_snapshot_entry(r.snapshot_path)) {
          r.kind = ResolutionKind::not_found;
          return ResticStatus::ok;
        }
        return map_snapshot_path(list, want_listing, &r);
      }
      node = child;
      pos = end;
    }
  } catch (const std::bad_alloc&) {
    return ResticStatus::out_of_memory;
  }
}

}  // namespace tarnwick
