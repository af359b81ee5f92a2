// `restic restore` of chosen files of a snapshot folder into a local folder,
// with its JSON progress read as it comes.
#pragma once
#include <cstddef>

#include "restic/restic_types.h"
#include "restic/restore_output.h"

namespace tarnwick {

struct RestoreRequest {
  const char16_t* restic_path = nullptr;
  const RepositoryAccess* access = nullptr;
  const char* snapshot_id = nullptr;
  const char16_t* folder = nullptr;        // in the snapshot, host form; its content lands in `target`
  const char16_t* target = nullptr;
  const char* include = nullptr;  // one pattern (restore_include_pattern), UTF-8; none: the whole folder
  void (*on_line)(void* context) = nullptr;  // after each line of restic's output changed `progress`
  void* line_context = nullptr;
};

// Runs `restic restore --json <id>:<folder> --target <target> [--include
// <pattern>]` under `control`; `progress` is updated from each line before the
// control's cancel poll is asked, so the poll may report it. restic's exit
// code gives the status (ok only for 0); `progress->summary` tells whether
// restic reached its end, `progress->failed` what it could not restore.
[[nodiscard]] ResticStatus restore_files(const RestoreRequest& request, const RunControl& control,
                                         RestoreProgress* progress, char16_t* message, size_t capacity) noexcept;

}  // namespace tarnwick
