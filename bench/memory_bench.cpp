// What the plug-in keeps on the heap for the two largest things it reads
// whole: the listing of one folder of a million entries that restic listed
// (against whole find-data records, the form the host takes, measured in the
// same run), and a snapshot list of 100,000 snapshots with 10 tags each
// (1,000,000 tag folders) with its views, against the bound a kept list has.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "restic_output_generator.h"
#include "snapshots/folder_listing.h"
#include "snapshots/listing_cache.h"
#include "snapshots/snapshot_list.h"
#include "support/json_reader.h"

namespace {

using namespace tarnwick;

constexpr size_t kFolderEntries = 1000000;
constexpr size_t kSnapshots = 100000;
constexpr size_t kTagsPerSnapshot = 10;

size_t heap_in_use() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Hands `restic ls --json` lines of one folder of `count` entries to `take`,
// one at a time as restic's pipe would: names of 8 to 40 characters, some
// non-ASCII, every tenth a folder.
template <typename Take>
void feed_folder(size_t count, Take take) {
  bench::ResticOutputGenerator generator(7);
  static const char* const kStems[] = {"IMG_", "Rechnung März ", "notes ", "build-output-", "Résumé final ",
                                       "x", "photo of the holidays in the mountains "};
  std::string line, name;
  line.reserve(1024);
  take(R"({"time":"2024-05-01T12:00:00Z","tree":"0","paths":["/d"],"id":"0","message_type":"snapshot"})");
  take(R"({"name":"d","type":"dir","path":"/d","message_type":"node","struct_type":"node"})");
  for (size_t i = 0; i < count; ++i) {
    name = kStems[i % std::size(kStems)] + std::to_string(i);
    bool folder = i % 10 == 0;
    line = "{\"name\":\"" + name + "\",\"type\":\"" + (folder ? "dir" : "file") + "\",\"path\":\"/d/" + name +
           "\",\"uid\":1000,\"gid\":1000,\"size\":" + std::to_string(folder ? 0 : i * 37) +
           ",\"mode\":420,\"permissions\":\"-rw-r--r--\",\"mtime\":\"" + generator.timestamp() + "\",\"atime\":\"" +
           generator.timestamp() + "\",\"ctime\":\"" + generator.timestamp() +
           "\",\"message_type\":\"node\",\"struct_type\":\"node\"}";
    take(line);
  }
}

// Kept by list_folder_compact: the folder's compact records.
void folder_listing_memory(benchmark::State& state) {
  size_t heap = 0, bytes = 0, entries = 0, whole_heap = 0;
  for (auto _ : state) {
    size_t before = heap_in_use();
    {
      CompactRecords records;
      FolderListingParser parser("/d", &records, kFolderRecordsLimit);
      bool ok = true;
      feed_folder(kFolderEntries, [&](std::string_view line) { ok = ok && parser.add_line(line) == ResticStatus::ok; });
      bool is_file = false;
      if (!ok || parser.finish(&is_file) != ResticStatus::ok) return state.SkipWithError("the listing failed");
      heap = heap_in_use() - before;
      bytes = records.bytes();
      entries = records.size();
    }
    // The baseline: the same lines kept as whole find-data records.
    before = heap_in_use();
    {
      std::vector<FindData> records;
      feed_folder(kFolderEntries, [&](std::string_view line) {
        JsonDocumentPtr document = json_parse_owned(line.data(), line.size());
        const JsonValue* object = json_root(document.get());
        const char* path = json_string(json_member(object, "path"));
        if (path && std::string_view(path).starts_with("/d/")) append_node_record(records, read_node(object));
      });
      whole_heap = heap_in_use() - before;
    }
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["heap_bytes"] = static_cast<double>(heap);
  state.counters["heap_per_entry"] = static_cast<double>(heap) / static_cast<double>(entries);
  state.counters["records_bytes"] = static_cast<double>(bytes);
  state.counters["limit_bytes"] = static_cast<double>(kFolderRecordsLimit);
  state.counters["whole_records_heap"] = static_cast<double>(whole_heap);
  state.counters["ratio_vs_whole_records"] = static_cast<double>(whole_heap) / static_cast<double>(heap);
}
BENCHMARK(folder_listing_memory)->Name("memory/folder_listing_1M")->Unit(benchmark::kMillisecond)->Iterations(1);

// Kept by the listing cache: the parsed list with its views (restic's text
// is part of it, for snapshots.json).
void snapshot_views_memory(benchmark::State& state) {
  bench::ResticOutputGenerator generator(3);
  const std::string json = generator.snapshots_json(kSnapshots, kTagsPerSnapshot);
  size_t heap = 0, bytes = 0;
  for (auto _ : state) {
    size_t before = heap_in_use();
    SnapshotList* list = nullptr;
    if (parse_snapshot_list(json.data(), json.size(), nullptr, &list) != SnapshotParse::ok)
      return state.SkipWithError("the list failed");
    heap = heap_in_use() - before;
    bytes = list->bytes;
    free_snapshot_list(list);
  }
  const double tag_folders = static_cast<double>(kSnapshots * kTagsPerSnapshot);
  state.counters["json_bytes"] = static_cast<double>(json.size());
  state.counters["heap_bytes"] = static_cast<double>(heap);
  state.counters["heap_per_tag_folder"] = static_cast<double>(heap) / tag_folders;
  state.counters["list_bytes"] = static_cast<double>(bytes);
  state.counters["heap_vs_list_bytes"] = static_cast<double>(heap) / static_cast<double>(bytes);
  state.counters["limit_bytes"] = static_cast<double>(kSnapshotListLimit);
  state.counters["within_limit"] = bytes <= kSnapshotListLimit ? 1 : 0;
}
BENCHMARK(snapshot_views_memory)->Name("memory/views_100000x10_tags")->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
