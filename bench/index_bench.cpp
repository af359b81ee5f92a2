// The whole-snapshot index: ingest of a 200,000-entry `ls --json` stream
// against Linux restic's own `ls --json` of a 200,000-file snapshot (made by
// bench/make-large-snapshot.sh; skipped with a note when restic or the
// snapshot is missing), memory per entry with the heap actually taken, and
// the listing of a 200-entry folder from the index.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "restic_output_generator.h"
#include "snapshots/snapshot_index.h"
#include "support/json_reader.h"

namespace {

using namespace tarnwick;

// The generator's request, the cut in make_stream and the folder size all follow from these two
// constants, but the benchmark name "200_of_200000" is plain text and has to be changed along with
// them.
constexpr size_t kEntries = 200000;
constexpr size_t kFolderEntries = 200;
// The index is asked with a backslash path, while the stream names the same folder "/bench
// folder".
constexpr const char16_t* kBigFolder = u"\\bench folder";

// A line of the stream with the path and name it stands for.
struct Node {
  std::string line;
  std::string name;
  bool is_dir = false;
  // Children are kept as positions in the node vector and not as pointers, because the vector
  // moves its elements whenever it grows.
  std::vector<size_t> children;
};

// The generator's `ls` lines put into restic's order (each folder's children
// sorted by name, a repeated path dropped), plus the folder "/bench folder"
// of 200 files, cut to exactly kEntries nodes.
std::vector<std::string> make_stream() {
  // Some generated paths repeat and are dropped; the rest is cut below.
  const std::string text = bench::ResticOutputGenerator(3).ls_json(kEntries + kEntries / 20);
  // These are views into the generated text, so that string has to stay alive and unchanged until
  // the last use of `lines` below.
  std::vector<std::string_view> lines = bench::split_lines(text);
  std::vector<Node> nodes(1);  // 0: the root
  // The empty path stands for the root, so "/C", whose last slash is at position 0, finds its
  // parent under "".
  std::map<std::string, size_t> by_path{{"", 0}};
  // Adds a node under its parent, which must have been added before it. For "/C/Users" the last
  // slash is at 2, so the parent is "/C" and the name "Users". The first line seen for a path
  // wins; a path whose parent is unknown is left out.
  auto add = [&](const std::string& path, std::string line, bool is_dir) {
    if (by_path.count(path) != 0) return;
    size_t slash = path.rfind('/');
    auto parent = by_path.find(path.substr(0, slash));
    if (parent == by_path.end()) return;
    nodes.push_back({std::move(line), path.substr(slash + 1), is_dir, {}});
    // The new node's position is taken after the push, and the parent is looked up by index again,
    // since the push may have moved every node.
    nodes[parent->second].children.push_back(nodes.size() - 1);
    by_path[path] = nodes.size() - 1;
  };
  for (std::string_view line : lines) {
    // The strings read below belong to this document, so it must live until the line has been
    // added.
    JsonDocumentPtr document = json_parse_owned(line.data(), line.size());
    const char* type = json_string(json_member(json_root(document.get()), "message_type"));
    // This passes over the snapshot line at the top of the text; it is put back at the head of the
    // stream further down.
    if (type == nullptr || std::strcmp(type, "node") != 0) continue;
    const char* path = json_string(json_member(json_root(document.get()), "path"));
    const char* kind = json_string(json_member(json_root(document.get()), "type"));
    add(path, std::string(line), kind != nullptr && std::strcmp(kind, "dir") == 0);
  }
  // This folder hangs directly under the root. Its lower-case "b" sorts after the "C" of the
  // generated tree, so its lines end up last in the stream.
  const std::string folder_line =
      R"({"name":"bench folder","type":"dir","path":"/bench folder","uid":0,"gid":0,"mode":2147484159,)"
      R"("permissions":"drwxrwxrwx","mtime":"2024-05-01T12:34:56.123456789+02:00","atime":"2024-05-01T12:34:56.123456789+02:00",)"
      R"("ctime":"2024-05-01T12:34:56.123456789+02:00","inode":1,"message_type":"node","struct_type":"node"})";
  add("/bench folder", folder_line, true);
  for (size_t i = 0; i < kFolderEntries; ++i) {
    char name[32];
    // The zero-padded number makes the order by name equal the order by number: "report 00002.txt"
    // comes before "report 00010.txt".
    std::snprintf(name, sizeof name, "report %05zu.txt", i);
    std::string line = R"({"name":")" + std::string(name) + R"(","type":"file","path":"/bench folder/)" + name +
                       R"(","uid":0,"gid":0,"size":12345,"mode":438,"permissions":"-rw-rw-rw-",)"
                       R"("mtime":"2024-05-01T12:34:56.123456789+02:00","atime":"2024-05-01T12:34:56.123456789+02:00",)"
                       R"("ctime":"2024-05-01T12:34:56.123456789+02:00","inode":2,"message_type":"node","struct_type":"node"})";
    add(std::string("/bench folder/") + name, line, false);
  }

  std::vector<std::string> stream{std::string(lines.front())};  // the snapshot line
  // A stack of node positions replaces recursion. Each folder is written when it is popped, so it
  // precedes everything inside it.
  std::vector<size_t> pending{0};
  while (!pending.empty()) {
    size_t n = pending.back();
    pending.pop_back();
    // The root has no line of its own; it only supplies the top-level folders.
    if (n != 0) stream.push_back(nodes[n].line);
    std::vector<size_t>& children = nodes[n].children;
    std::sort(children.begin(), children.end(), [&](size_t a, size_t b) { return nodes[a].name < nodes[b].name; });
    // The children go on in reverse so that the smallest name is on top. With children A and B the
    // stack receives B, then A; A and its whole subtree are written before B is popped.
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
  // Drop files from the end of the C: tree until exactly kEntries nodes remain.
  size_t excess = stream.size() - 1 > kEntries ? stream.size() - 1 - kEntries : 0;
  // The test compares before it decrements, so `i` runs from the last line down to 1 and never
  // reaches the snapshot line at 0. With no excess the loop does not start.
  for (size_t i = stream.size(); excess > 0 && i-- > 1;) {
    // Only files are dropped, so no remaining node loses its parent folder, and the "/C/" test
    // spares the 200 files of the bench folder although they stand at the very end.
    if (stream[i].find("\"path\":\"/C/") != std::string::npos && stream[i].find("\"type\":\"file\"") != std::string::npos) {
      // Erasing shifts only the lines behind `i`, which have been looked at already, so the
      // downward walk misses none.
      stream.erase(stream.begin() + static_cast<std::ptrdiff_t>(i));
      --excess;
    }
  }
  return stream;
}

// Built once, on first use, and shared by the benchmarks. Callers fetch it before their timing
// loop, which keeps the generation out of the measured time.
const std::vector<std::string>& stream() {
  static const std::vector<std::string> lines = make_stream();
  return lines;
}

// Feeds the lines in order and closes the index. Single additions are not checked; the status of
// index_finish decides. The caller owns a returned index and must pass it to index_free; on
// failure it is freed here and the result is null.
SnapshotIndex* build_index(const std::vector<std::string>& lines) {
  SnapshotIndex* index = index_create(0);
  for (const std::string& line : lines) index_add_line(index, line.data(), line.size());
  if (index_finish(index) != IndexStatus::ok) {
    index_free(index);
    return nullptr;
  }
  return index;
}

// ---- restic's own `ls` of a 200,000-file snapshot ----

struct Baseline {
  bool available = false;
  // Holds the reason for skipping while `available` is false; the benchmarks and main show it to
  // the user.
  std::string note;
  std::string command;               // restic ls --json of the snapshot into `output`
  // Stays empty when restic was never started, which tells main that there is no file to remove.
  std::string output;
  double seconds = 0;                // the first run (the baseline benchmark runs it again)
  std::vector<std::string> lines;    // restic's output, for a second ingest
};

// A file that cannot be opened reads as an empty string; the search for a snapshot folder below
// relies on that.
std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Measures the wall time of the whole command, including the start of the shell and of restic and
// the writing of the output file. `seconds` is left untouched on failure.
bool run_restic_ls(const Baseline& baseline, double* seconds) {
  auto start = std::chrono::steady_clock::now();
  if (std::system(baseline.command.c_str()) != 0) return false;
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  *seconds = took.count();
  return true;
}

Baseline measure_restic_ls() {
  Baseline baseline;
  std::string folder;
  // A folder given in the environment is taken as it is, and the usual places are not tried.
  // Otherwise the first place with a non-empty snapshot-id file wins; the second one is relative
  // to the working directory.
  if (const char* given = std::getenv("TARNWICK_BENCH_SNAPSHOT")) {
    folder = given;
  } else {
    for (const char* candidate : {"/var/cache/tarnwick/bench/large-snapshot", "build/bench/large-snapshot"}) {
      if (!read_file(std::string(candidate) + "/snapshot-id").empty()) {
        folder = candidate;
        break;
      }
    }
  }
  std::string id = read_file(folder + "/snapshot-id");
  // The id goes into the middle of a shell command, where a line break would end the command
  // before the redirection.
  id.erase(std::remove(id.begin(), id.end(), '\n'), id.end());
  if (std::system("restic version >/dev/null 2>&1") != 0) {
    baseline.note = "restic is not installed: baseline skipped";
    return baseline;
  }
  if (folder.empty() || id.empty()) {
    baseline.note = "no large snapshot (run bench/make-large-snapshot.sh): baseline skipped";
    return baseline;
  }
  // Set before the run, so that main also removes the partial file of a failed run.
  baseline.output = "/tmp/tarnwick-index-bench-ls.jsonl";
  baseline.command = "RESTIC_REPOSITORY='" + folder + "/repo' RESTIC_PASSWORD=bench restic ls --json --no-lock " +
                     id + " > " + baseline.output;
  if (!run_restic_ls(baseline, &baseline.seconds)) {
    baseline.note = "restic ls failed: baseline skipped";
    return baseline;
  }
  std::string text = read_file(baseline.output);
  // Each line is copied, because the views point into `text`, which ends with this function.
  for (std::string_view line : bench::split_lines(text)) baseline.lines.emplace_back(line);
  baseline.available = true;
  return baseline;
}

// Measured once per process: the first caller waits for restic, later ones get the stored result.
// Benchmarks call it before their timing loop.
Baseline& baseline() {
  static Baseline measured = measure_restic_ls();
  return measured;
}

// Best time of one whole ingest.
double g_generated_seconds = 0;
double g_restic_output_seconds = 0;

// ---- (1) ingest ----

void ingest(benchmark::State& state, const std::vector<std::string>& lines, double* best) {
  for (auto _ : state) {
    // A second clock beside the library's own gives the best single round, which the library does
    // not report here. It stops before index_free, whereas the library's time includes the
    // freeing.
    auto start = std::chrono::steady_clock::now();
    SnapshotIndex* index = build_index(lines);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (index == nullptr) return state.SkipWithError("the index failed");
    benchmark::DoNotOptimize(index_cost(index));
    index_free(index);
    // The best time is kept across calls, as the library may call a benchmark several times while
    // it settles the number of iterations.
    if (best != nullptr && (*best == 0 || took.count() < *best)) *best = took.count();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
  state.counters["lines"] = static_cast<double>(lines.size());
}

void index_ingest_generated(benchmark::State& state) { ingest(state, stream(), &g_generated_seconds); }
BENCHMARK(index_ingest_generated)->Name("index_ingest/generated")->Unit(benchmark::kMillisecond)->MinTime(2.0);

void index_ingest_restic_output(benchmark::State& state) {
  const Baseline& restic = baseline();
  if (!restic.available) return state.SkipWithError(restic.note.c_str());
  ingest(state, restic.lines, &g_restic_output_seconds);
  state.counters["restic_ls_s"] = restic.seconds;
  // Sets restic's first run against the best ingest so far: 10 s against 0.4 s gives 25.
  state.counters["ratio_vs_restic_ls"] = restic.seconds / g_restic_output_seconds;
}
BENCHMARK(index_ingest_restic_output)->Name("index_ingest/restic_output")->Unit(benchmark::kMillisecond)->MinTime(2.0);

// restic's own `ls --json` of the same snapshot, as the baseline of both.
void index_ingest_baseline_restic_ls(benchmark::State& state) {
  const Baseline& restic = baseline();
  if (!restic.available) return state.SkipWithError(restic.note.c_str());
  for (auto _ : state) {
    double seconds = 0;
    if (!run_restic_ls(restic, &seconds)) return state.SkipWithError("restic ls failed");
    // Only the time of the command itself is charged to the iteration; UseManualTime in the
    // registration makes the library use this value.
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * restic.lines.size()));
  state.counters["lines"] = static_cast<double>(restic.lines.size());
}
BENCHMARK(index_ingest_baseline_restic_ls)
    ->Name("index_ingest/baseline_restic_ls")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// ---- (2) memory ----

size_t heap_in_use() {
  // Large blocks are mapped separately by glibc and are missing from `uordblks`, so `hblkhd` is
  // added to count them too.
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

void index_memory(benchmark::State& state) {
  // Fetched before the first heap reading, or the stream's own memory would be charged to the
  // index.
  const std::vector<std::string>& lines = stream();
  uint64_t cost = 0, entries = 0;
  size_t heap = 0;
  for (auto _ : state) {
    size_t before = heap_in_use();
    SnapshotIndex* index = build_index(lines);
    // Read while the index is still alive; after index_free the difference would no longer show
    // its size.
    heap = heap_in_use() - before;
    if (index == nullptr) return state.SkipWithError("the index failed");
    cost = index_cost(index);
    entries = index_entry_count(index);
    index_free(index);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["cost_bytes"] = static_cast<double>(cost);
  state.counters["bytes_per_entry"] = static_cast<double>(cost) / static_cast<double>(entries);
  state.counters["heap_bytes"] = static_cast<double>(heap);
  // Above 1, the heap holds more than the index accounts for: 30 MB taken for a cost of 25 MB
  // gives 1.2.
  state.counters["heap_vs_cost"] = static_cast<double>(heap) / static_cast<double>(cost);
}
BENCHMARK(index_memory)->Name("index_memory")->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- (3) listing one folder ----

void index_list_folder(benchmark::State& state) {
  // One index serves all rounds, so only the listing is timed; both exits after this point have to
  // free it.
  SnapshotIndex* index = build_index(stream());
  if (index == nullptr) return state.SkipWithError("the index failed");
  std::vector<FindData> records;
  for (auto _ : state) {
    // Emptied each round, so that no record of the previous listing is left in it.
    records = {};
    if (list_folder_from_index(index, kBigFolder, &records) != ResticStatus::ok) {
      index_free(index);
      return state.SkipWithError("listing failed");
    }
    benchmark::DoNotOptimize(records.data());
  }
  state.counters["records"] = static_cast<double>(records.size());
  state.counters["index_entries"] = static_cast<double>(index_entry_count(index));
  index_free(index);
}
BENCHMARK(index_list_folder)->Name("index_list_folder/200_of_200000")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // When a filter left out the restic benchmarks, this call is the first one and runs restic now.
  const Baseline& restic = baseline();
  if (g_generated_seconds > 0) {
    std::printf("index ingest of the generated stream: %zu lines in %.1f ms (%.0f lines/s)\n", stream().size(),
                g_generated_seconds * 1e3, static_cast<double>(stream().size()) / g_generated_seconds);
  }
  if (!restic.available) {
    std::printf("index ingest vs restic ls: %s\n", restic.note.c_str());
  } else if (g_restic_output_seconds > 0) {
    std::printf("restic ls --json: %zu lines in %.1f ms; the index ingests them in %.1f ms: %.1fx (goal >= 20x)\n",
                restic.lines.size(), restic.seconds * 1e3, g_restic_output_seconds * 1e3,
                restic.seconds / g_restic_output_seconds);
  }
  if (!restic.output.empty()) std::remove(restic.output.c_str());
  benchmark::Shutdown();
  return 0;
}
