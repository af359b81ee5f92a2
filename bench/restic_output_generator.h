// Deterministic restic output of realistic shape for the benchmarks: what a
// Windows restic.exe writes for `snapshots --json` and `ls --json` (long
// nested paths, names with spaces, non-ASCII letters and escaped characters,
// RFC 3339 times with nanoseconds and zones).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::bench {

class ResticOutputGenerator {
 public:
  // The same seed gives the same output on every machine.
  explicit ResticOutputGenerator(uint64_t seed = 1);

  // One `snapshots --json` document: a JSON array of `count` snapshots; with
  // `unique_tags`, each snapshot carries that many tags no other one has.
  std::string snapshots_json(size_t count, size_t unique_tags = 0);

  // `ls --json` output of one snapshot: the snapshot line, then `nodes` node
  // lines in tree order (a folder before its contents); every line ends in
  // "\n".
  std::string ls_json(size_t nodes);

  // One time stamp as restic writes it, e.g. 2024-05-01T12:34:56.123456789+02:00.
  std::string timestamp();

 private:
  uint64_t next();
  size_t below(size_t bound) { return static_cast<size_t>(next() % bound); }
  std::string hex_id();
  void append_node(std::string& out, const std::string& parent, const std::string& name, bool folder);

  uint64_t state_;
};

// The lines of `text` without their line ends (views into `text`).
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace tarnwick::bench
