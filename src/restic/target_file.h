// Writing a file for the host through a temporary file in the target's
// folder that replaces the target only when complete (Windows).
#pragma once
#include <string>

#include "restic/restic_types.h"
#include "support/win_util.h"

namespace tarnwick {

// One write. The temporary file is deleted when the record goes away unless
// finish_target moved it onto the target. While it is being written it is
// marked for deletion, so that the system removes it when its last handle
// closes: a host killed mid-copy (and restic with its job) leaves nothing behind.
struct TargetFile {
  const char16_t* target_path = nullptr;
  std::u16string temporary_path;  // the target's folder, then room for the temporary name
  size_t folder_length = 0;
  unsigned long thread_id = 0;  // of the thread that prepared the write; names the temporary file
  bool overwrite = false;
  UniqueFileHandle handle;
  bool temporary_exists = false;
  bool delete_pending = false;  // the system deletes the file when its last handle closes
  unsigned long rename_error = 0;  // why finish_target could not move the file onto the target

  TargetFile() = default;
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;
  ~TargetFile();
};

// Fills the record for `target` (the folder part of the temporary path).
// Throws std::bad_alloc.
void prepare_target(TargetFile& target, const char16_t* target_path, bool overwrite);

// The open temporary file, created on first use as "~rp<thread id>.tmp" (or
// "~rp<thread id>-<n>.tmp" when that exists or is a leftover pending deletion),
// with the id of the thread that called prepare_target, and marked for deletion;
// a shorter name where the folder leaves too little room below MAX_PATH;
// INVALID_HANDLE_VALUE on failure.
[[nodiscard]] HANDLE open_temporary(TargetFile& target) noexcept;

// Takes the complete file at `path` (on the target's volume) as the
// temporary file, so that finish_target moves it onto the target: false when
// it cannot be opened for that. It is deleted like any temporary file when
// the move does not happen.
[[nodiscard]] bool adopt_temporary(TargetFile& target, const char16_t* path) noexcept;

// Moves the complete file at `path` (not in the target's folder) onto a
// target that does not exist, in one rename through the file's handle after
// giving it its time (unless 0 or kUnknownTime) and plain attributes: the
// target appears only complete. False when the file is not a file of `size`
// bytes or cannot be moved; then `*rename_error` is the rename's error (0
// when it did not come to that) and the file stays where it is.
[[nodiscard]] bool move_onto_target(const char16_t* path, const char16_t* target_path, uint64_t size,
                                    uint64_t file_time, unsigned long* rename_error) noexcept;

// Gives the temporary file its time (unless 0 or kUnknownTime), takes back
// the deletion mark and renames the file onto the target through its handle:
// status 0 or 10. Nothing else may hold the file any more (restic has ended).
[[nodiscard]] ResticStatus finish_target(TargetFile& target, uint64_t file_time) noexcept;

}  // namespace tarnwick
