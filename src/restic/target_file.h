// Writing a file for the host through a temporary file in the target's
// folder that replaces the target only when complete (Windows).
#pragma once
#include <string>

#include "restic/restic_types.h"
#include "support/win_util.h"

namespace tarnwick {

// One write. The temporary file is deleted when the record goes away unless
// finish_target moved it onto the target.
struct TargetFile {
  const char16_t* target_path = nullptr;
  std::u16string temporary_path;  // the target's folder, then room for the temporary name
  size_t folder_length = 0;
  unsigned long thread_id = 0;  // of the thread that prepared the write; names the temporary file
  bool overwrite = false;
  UniqueFileHandle handle;
  bool temporary_exists = false;

  TargetFile() = default;
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;
  ~TargetFile();
};

// Fills the record for `target` (the folder part of the temporary path).
// Throws std::bad_alloc.
void prepare_target(TargetFile& target, const char16_t* target_path, bool overwrite);

// The open temporary file, created on first use as "~rp<thread id>.tmp" (or
// "~rp<thread id>-<n>.tmp" when that exists), with the id of the thread that
// called prepare_target; INVALID_HANDLE_VALUE on failure.
[[nodiscard]] HANDLE open_temporary(TargetFile& target) noexcept;

// Gives the temporary file its time (unless 0 or kUnknownTime) and moves it
// onto the target: status 0 or 10.
[[nodiscard]] ResticStatus finish_target(TargetFile& target, uint64_t file_time) noexcept;

}  // namespace tarnwick
