// Loading Tarnwick.ini: the whole parse (decoding, entries, repositories and
// their sections) against the floor of splitting the same text into lines.
// Both grow linearly with the number of repositories; a quadratic look-up of
// aliases shows at once in the complexity fit.
#include <benchmark/benchmark.h>

#include <string>

#include "config/config.h"
#include "config/ini.h"
#include "testing/fake_config_system.h"

namespace {

using tarnwick::testing::FakeConfigSystem;

std::string ini_with_repositories(int64_t count) {
  std::string text = "[Settings]\nRootName=Bench\n[Repositories]\n";
  for (int64_t i = 0; i < count; ++i) text += "Repository " + std::to_string(i) + "=C:\\Backups\\" + std::to_string(i) + "\n";
  for (int64_t i = 0; i < count; i += 10)
    text += "[Repository: repository " + std::to_string(i) + "]\nAWS_PROFILE=p\ns3.region=eu\n";
  return text;
}

void BM_parse_settings(benchmark::State& state) {
  FakeConfigSystem system;
  system.folder = u"C:\\Plugin";
  const std::string text = ini_with_repositories(state.range(0));
  system.add_file(u"C:\\Cfg\\Tarnwick.ini", text);
  for (auto _ : state) {
    tarnwick::Settings settings;
    benchmark::DoNotOptimize(tarnwick::parse_settings(system, u"C:\\Cfg\\Tarnwick.ini", settings));
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_parse_settings)->Name("config/parse_settings")->RangeMultiplier(4)->Range(1 << 8, 1 << 16)->Complexity(benchmark::oN);

void BM_baseline_split_lines(benchmark::State& state) {
  FakeConfigSystem system;
  const std::string text = ini_with_repositories(state.range(0));
  for (auto _ : state) {
    std::u16string decoded = tarnwick::decode_ini_text(text, system);
    size_t lines = 0;
    for (size_t at = decoded.find(u'\n'); at != std::u16string::npos; at = decoded.find(u'\n', at + 1)) ++lines;
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_baseline_split_lines)->Name("config/baseline_split_lines")->RangeMultiplier(4)->Range(1 << 8, 1 << 16)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
