// The portable part of the restic runner: splitting 200,000 `ls` lines for
// a line sink in the pieces the capture reads (64 KiB), against a plain
// memchr walk over the same bytes; quoting and the environment block.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "restic/command_line.h"
#include "restic/output.h"

using namespace tarnwick;

namespace {

std::string ls_output(size_t lines) {
  std::string out;
  for (size_t i = 0; i < lines; ++i)
    out += "{\"name\":\"file" + std::to_string(i) + ".txt\",\"type\":\"file\",\"path\":\"/data/folder/file" +
           std::to_string(i) +
           ".txt\",\"size\":12345,\"mtime\":\"2024-01-02T03:04:05.123456789+01:00\",\"struct_type\":\"node\","
           "\"message_type\":\"node\"}\n";
  return out;
}

const std::string& output() {
  static const std::string text = ls_output(200000);
  return text;
}

ResticStatus count_line(const char*, size_t length, void* context) {
  *static_cast<size_t*>(context) += length;
  return ResticStatus::ok;
}

void BM_DeliverLines(benchmark::State& state) {
  const std::string& text = output();
  for (auto _ : state) {
    size_t bytes = 0;
    RunControl control;
    control.line_sink = count_line;
    control.line_context = &bytes;
    std::string pending;
    for (size_t at = 0; at < text.size(); at += kPipeReadSize) {
      pending.append(text, at, kPipeReadSize);
      if (deliver_lines(pending, control, false) != ResticStatus::ok) state.SkipWithError("refused");
    }
    (void)deliver_lines(pending, control, true);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["lines/s"] = benchmark::Counter(200000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DeliverLines)->Name("runner_lines/line_sink")->Unit(benchmark::kMillisecond);

// The baseline: finding the same line feeds with memchr, no copying.
void BM_MemchrLines(benchmark::State& state) {
  const std::string& text = output();
  for (auto _ : state) {
    size_t lines = 0;
    for (const char* p = text.data(); (p = static_cast<const char*>(std::memchr(p, '\n', text.data() + text.size() - p)));
         ++p)
      ++lines;
    benchmark::DoNotOptimize(lines);
  }
  state.counters["lines/s"] = benchmark::Counter(200000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MemchrLines)->Name("runner_lines/baseline_memchr")->Unit(benchmark::kMillisecond);

void BM_EnvironmentBlock(benchmark::State& state) {
  std::u16string inherited;
  for (int i = 0; i < 60; ++i) inherited += u"VARIABLE_" + std::u16string(1, u'A' + i % 26) + u"=some value here" + u'\0';
  RepositoryAccess access;
  access.repository = u"s3:https://s3.example.com/bucket";
  access.password = u"correct horse battery staple";
  std::u16string environment = std::u16string(u"AWS_ACCESS_KEY_ID=AKIA\0", 23);
  access.environment = environment.c_str();
  for (auto _ : state) {
    EnvironmentBlock block;
    benchmark::DoNotOptimize(build_restic_environment(access, inherited.c_str(), block));
  }
}
BENCHMARK(BM_EnvironmentBlock)->Name("runner/environment_block");

}  // namespace

BENCHMARK_MAIN();
