// Reading `restic restore --json` and writing its include patterns (portable).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// What a restore has told so far.
struct RestoreProgress {
  uint64_t bytes_done = 0;       // never goes back
  uint64_t bytes_completed = 0;  // of the files named complete
  uint64_t bytes_total = 0;
  bool summary = false;              // restic reached its end and said so
  // Items as restic names them below the restored folder, with "/" between
  // components (restic for Windows writes a backslash, which no listed name holds).
  std::vector<std::string> restored; // named complete (restic names a file it then fails to finish too)
  std::vector<std::string> failed;   // named in an error (restic writes those on stderr)
  std::string first_error;           // the first of those errors' messages
  bool errors_cut = false;           // restic wrote more errors than were kept
};

// One line of restic's stdout or stderr (restic runs with --verbose=2, which
// names every item when it is complete; its "status" lines come on Windows). Lines that are no JSON object, or of a kind
// not needed here, change nothing. Throws std::bad_alloc.
void read_restore_line(std::string_view line, RestoreProgress& progress);

// An include pattern that matches `path` (restic's form, "/" first) and
// nothing else: restic's patterns are globs, so every character a glob reads
// ("*", "?", "[") stands in a class of its own, and so does "$", which
// restic's pattern files expand as an environment variable. Throws
// std::bad_alloc.
[[nodiscard]] std::string restore_include_pattern(std::string_view path);

}  // namespace tarnwick
