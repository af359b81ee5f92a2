// Parses arbitrary bytes as `restic snapshots --json` output; on success walks
// every view folder, resolves paths into each snapshot (the UNC folders too),
// and makes the CSV and the information texts, checking what callers rely on.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "snapshots/snapshot_info.h"
#include "snapshots/snapshot_list.h"
#include "snapshots/summary_files.h"
#include "snapshots/unc_paths.h"
#include "snapshots/views.h"
#include "support/text.h"

namespace {

using namespace tarnwick;

void check(bool condition) {
  if (!condition) std::abort();
}

// The null entry leaves the format to parse_snapshot_list; the walk then checks paths against
// kDefaultTimeFormat instead.
constexpr const char* kFormats[] = {nullptr, "YYYY", "zzzz hh", "YYYY-MM-DD hh.mm zzzz", "DD.MM.YY ss", "x"};
constexpr char kSeparators[] = {',', ';', '\t', '"'};
constexpr size_t kMaxWalked = 200;

// Every path that resolves must be one could_resolve_view_path admits: else a
// new snapshot of that name would never be read.
void walk(const SnapshotList& list, const char* format, const ViewNode& folder, const std::u16string& path,
          size_t* walked) {
  std::array<std::string, 2> arrows;
  for (const ViewEntry& entry : view_entries(&folder, &arrows)) {
    const ViewNode* child = entry.node;
    // The counter is shared by the whole recursion, so 200 is a budget for the tree, not for one
    // folder. Once it is exceeded, each outer loop also returns at its next entry.
    if (++*walked > kMaxWalked) return;
    check(child->parent == &folder);
    // A name that is not convertible still gets a path, with "?" in its place. Such a path need
    // not resolve, which is why not_found and invalid_argument are accepted below.
    std::u16string child_path = path + u"\\" + to_utf16(entry.name).value_or(u"?");
    PathResolution r;
    ResticStatus status = resolve_view_path(&list, child_path, true, ',', &r);
    check(status == ResticStatus::ok || status == ResticStatus::invalid_argument);
    if (status == ResticStatus::ok && r.kind != ResolutionKind::not_found)
      check(could_resolve_view_path(child_path, format));
    if (child->snapshot_id) {
      check(child->child_count == 0);
      check(find_snapshot(&list, child->snapshot_id) != nullptr);
      // The id is compared only when the path resolved to a snapshot; other outcomes carry no
      // promise about snapshot_id here.
      if (status == ResticStatus::ok && r.kind == ResolutionKind::snapshot)
        check(std::strcmp(r.snapshot_id, child->snapshot_id) == 0);
    } else {
      walk(list, format, *child, child_path, walked);
    }
  }
}

void resolve_shares(const SnapshotList& list, const Snapshot& snapshot) {
  // Reads eight characters of the id without looking for its end, so the parser must admit no
  // shorter id. value() throws if they do not convert, which ends the run.
  std::u16string top = u"ids\\" + to_utf16(std::string_view(snapshot.id, 8)).value();
  // Fixed spellings of the UNC folder: bare, other case with a trailing separator, and unknown
  // servers and shares. Their status is ignored; they only have to return.
  const std::u16string suffixes[] = {u"", u"\\UNC", u"\\unc\\", u"\\UNC\\x", u"\\UNC\\x\\y\\z"};
  for (const std::u16string& suffix : suffixes) {
    PathResolution r;
    (void)resolve_view_path(&list, top + suffix, true, ',', &r);
  }
  ShareLine line;
  if (find_share_line(snapshot, std::nullopt, std::nullopt, &line)) {
    std::u16string server = to_utf16(line.server).value_or(u"x");
    std::u16string share = to_utf16(line.share).value_or(u"y");
    // Names taken from a real share line reach deeper than the fixed suffixes: first the server
    // folder, then a path two levels below the share.
    for (const std::u16string& suffix : {u"\\UNC\\" + server, u"\\UNC\\" + server + u"\\" + share + u"\\a\\b"}) {
      PathResolution r;
      ResticStatus status = resolve_view_path(&list, top + suffix, true, ',', &r);
      check(status == ResticStatus::ok || status == ResticStatus::invalid_argument);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks both options and the rest is the JSON. With 14, 14 % 6 = 2 gives "zzzz
  // hh" and 14 / 6 = 2 gives the tab.
  const char* format = kFormats[data[0] % std::size(kFormats)];
  char separator = kSeparators[(data[0] / std::size(kFormats)) % std::size(kSeparators)];
  const char* json = reinterpret_cast<const char*>(data + 1);
  size_t length = size - 1;

  SnapshotList* raw = nullptr;
  SnapshotParse status = parse_snapshot_list(json, length, format, &raw);
  SnapshotListPtr list(raw);
  check((status == SnapshotParse::ok) == (list != nullptr));
  if (!list) return 0;

  check(list->json_text == std::string(json, length));
  check(list->count == list->snapshots.size() && list->count == list->ids.size());
  for (size_t i = 0; i < list->count; ++i) {
    // Compares addresses, not text: each snapshot's id must point into the list's own ids entry at
    // the same index.
    check(list->snapshots[i]->id == list->ids[i].data());
    if (i > 0) {
      int order = compare_timestamps(list->snapshots[i - 1]->time, list->snapshots[i]->time);
      // Oldest first, equal times ordered by id. Equal ids are admitted, hence <= 0.
      check(order < 0 || (order == 0 && std::strcmp(list->snapshots[i - 1]->id, list->snapshots[i]->id) <= 0));
    }
  }

  size_t walked = 0;
  walk(*list, format ? format : kDefaultTimeFormat, *list->tree->root(), u"", &walked);
  PathResolution root;
  check(resolve_view_path(list.get(), u"", true, separator, &root) == ResticStatus::ok);
  check(root.view_records.size() >= 6);

  size_t csv_length = 0;
  UniqueText csv = make_snapshots_csv(list.get(), separator, &csv_length);
  check((csv != nullptr) == csv_separator_usable(separator));
  // strlen stops at the first NUL, so it may fall short of the reported length but must not pass
  // it.
  if (csv) check(std::strlen(csv.get()) <= csv_length);

  for (size_t i = 0; i < list->count && i < 16; ++i) {
    UniqueText text = describe_snapshot(list.get(), list->snapshots[i]->id);
    check(text != nullptr);
    resolve_shares(*list, *list->snapshots[i]);
  }
  return 0;
}
