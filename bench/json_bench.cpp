// The JSON reader against RapidJSON's DOM parser on the same restic output,
// and the time-stamp reader. Baselines are named ".../baseline_*" so
// scripts/bench can print the ratio against them.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <cstdlib>
#include <string>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <string_view>
#include <vector>

#include "restic_output_generator.h"
#include "support/json_reader.h"
#include "support/timestamp.h"

namespace {

using tarnwick::bench::ResticOutputGenerator;

constexpr size_t kSnapshots = 1000;
constexpr size_t kLsLines = 200000;

const std::string& snapshots_document() {
  static const std::string text = ResticOutputGenerator(1).snapshots_json(kSnapshots);
  return text;
}

// The `ls --json` lines, each NUL-terminated in place so RapidJSON can take
// its fastest (terminated) path; the reader is given each line's length.
struct LsLines {
  std::string storage;
  std::vector<std::string_view> lines;
  size_t bytes = 0;
};

const LsLines& ls_lines() {
  static const LsLines data = [] {
    LsLines result;
    result.storage = ResticOutputGenerator(2).ls_json(kLsLines - 1);
    result.lines = tarnwick::bench::split_lines(result.storage);
    for (std::string_view line : result.lines) {
      result.storage[static_cast<size_t>(line.data() - result.storage.data()) + line.size()] = '\0';
      result.bytes += line.size();
    }
    return result;
  }();
  return data;
}

void fail(benchmark::State& state, const char* what) {
  state.SkipWithError(what);
}

// glibc gives the freed blocks of a large document back to the system at
// once, so the next parse faults every page in again; under load that can
// cost more than the parse. Our reader keeps up to 32 freed blocks for the
// next document; RapidJSON does not. The "_heap_kept" runs keep freed memory
// in the heap for both parsers alike, to show the parse apart from that.
class HeapKept {
 public:
  HeapKept() {
#ifdef __GLIBC__
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
  }
  ~HeapKept() {
#ifdef __GLIBC__
    mallopt(M_TRIM_THRESHOLD, 128 << 10);  // glibc's default
#endif
  }
  HeapKept(const HeapKept&) = delete;
  HeapKept& operator=(const HeapKept&) = delete;
};

void snapshots_tarnwick(benchmark::State& state) {
  const std::string& text = snapshots_document();
  for (auto _ : state) {
    tarnwick::JsonDocumentPtr document = tarnwick::json_parse_owned(text.data(), text.size());
    if (document == nullptr) return fail(state, "parse failed");
    benchmark::DoNotOptimize(tarnwick::json_root(document.get()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void snapshots_rapidjson(benchmark::State& state) {
  const std::string& text = snapshots_document();
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse(text.c_str());
    if (document.HasParseError()) return fail(state, "parse failed");
    benchmark::DoNotOptimize(document.Size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void snapshots_heap_kept_tarnwick(benchmark::State& state) {
  HeapKept kept;
  snapshots_tarnwick(state);
}

void snapshots_heap_kept_rapidjson(benchmark::State& state) {
  HeapKept kept;
  snapshots_rapidjson(state);
}

// One document per line, as the listing code reads restic's output.
void ls_tarnwick(benchmark::State& state) {
  const LsLines& data = ls_lines();
  for (auto _ : state) {
    for (std::string_view line : data.lines) {
      tarnwick::JsonDocumentPtr document = tarnwick::json_parse_owned(line.data(), line.size());
      if (document == nullptr) return fail(state, "parse failed");
      benchmark::DoNotOptimize(tarnwick::json_root(document.get()));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * data.lines.size()));
}

void ls_rapidjson(benchmark::State& state) {
  const LsLines& data = ls_lines();
  for (auto _ : state) {
    for (std::string_view line : data.lines) {
      rapidjson::Document document;
      document.Parse(line.data());
      if (document.HasParseError()) return fail(state, "parse failed");
      benchmark::DoNotOptimize(document.MemberCount());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * data.lines.size()));
}

void timestamps(benchmark::State& state) {
  ResticOutputGenerator generator(3);
  std::vector<std::string> texts;
  for (int i = 0; i < 4096; ++i) texts.push_back(generator.timestamp());
  for (auto _ : state) {
    for (const std::string& text : texts) {
      tarnwick::Timestamp stamp;
      if (!tarnwick::parse_timestamp(text.c_str(), &stamp)) return fail(state, "parse failed");
      benchmark::DoNotOptimize(stamp.utc_filetime);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("json/snapshots_1000/tarnwick", snapshots_tarnwick)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("json/snapshots_1000/baseline_rapidjson_dom", snapshots_rapidjson)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("json/ls_lines_200000/tarnwick", ls_tarnwick)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("json/ls_lines_200000/baseline_rapidjson_dom", ls_rapidjson)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("timestamp/parse_timestamp", timestamps);
  // Last: they change the heap's trim setting while they run.
  benchmark::RegisterBenchmark("json/snapshots_1000_heap_kept/tarnwick", snapshots_heap_kept_tarnwick)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("json/snapshots_1000_heap_kept/baseline_rapidjson_dom", snapshots_heap_kept_rapidjson)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return EXIT_SUCCESS;
}
