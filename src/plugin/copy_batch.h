// A copy operation of the host (between its status calls START and END, on
// one thread). The first listing of a folder below the operation's folder
// starts one `restic restore` of that whole folder in the background, into a
// hidden staging folder in the temporary folder, while the host goes on
// listing the tree; each file is handed over to its target when the host asks
// for it, as soon as restic has written it. Without the status calls every
// file is copied alone.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "config/settings.h"
#include "credentials/operation.h"
#include "plugin/host.h"
#include "support/find_data.h"

namespace tarnwick {

// FsStatusInfoW: a get operation starting or ending on this thread. Whatever
// the thread's previous operation left is cleared first.
void copy_status(const char16_t* remote_dir, int start_end, int operation) noexcept;

// apply_settings, once for each copy operation: its thousands of listings and
// requests run with the settings of its first one instead of reading them each
// again (elsewhere: apply_settings).
[[nodiscard]] bool apply_copy_settings(Settings& settings) noexcept;

// Whether `host_path` lies below the folder of this thread's copy operation.
[[nodiscard]] bool is_below_copied_folder(const char16_t* host_path) noexcept;

// A folder below the copied one is being listed (`snapshot_folder`: the same
// folder in the snapshot): unless a restore of this operation covers it
// already, one of the whole folder starts, with the remembered credentials.
void start_folder_restore(const OperationContext& context, const char16_t* host_path, const char* snapshot_id,
                          const std::u16string& snapshot_folder) noexcept;

// The host is still at work inside this thread's copy (a listing waiting for
// restic): its restores are not left behind as abandoned.
void keep_copy_alive() noexcept;

// A folder listed on this thread: when it lies below the folder of the
// thread's copy operation, its files are what the host is going to ask for.
void note_listed_folder(const char16_t* host_path, const char16_t* alias, const char* snapshot_id,
                        const std::vector<FindData>& records) noexcept;

// One file the host asks for within a copy operation.
struct BatchFile {
  const char* snapshot_id;  // where the remote name resolved
  const char16_t* snapshot_path;  // the file in the snapshot, host form
  const char16_t* remote_name;
  const char16_t* local_name;
  bool overwrite;
  uint64_t remote_time;  // 0: none
  ProgressContext* progress;
};

enum class BatchAnswer {
  not_listed,   // no listing of this operation showed the file
  fetch_alone,  // a listed file (so a file, no probe needed) that the batch did not produce
  answered,     // `status` is the copy's result
};

// Copies the file from the batch, waiting for restic to write it when it has
// not yet.
[[nodiscard]] BatchAnswer copy_from_batch(const OperationContext& context, const BatchFile& file,
                                          ResticStatus* status) noexcept;

// A large file copied alone: `restic restore` of it (restic reads its pieces
// in parallel and writes the file itself, faster than `restic dump` through a
// pipe) into a hidden staging folder beside the target, then moved onto the
// target. `snapshot_path`: the file in the snapshot, host form. ok; restic's
// failure; path_not_found with `*is_folder` when the name is a folder, or
// without when restic restored nothing of that name.
[[nodiscard]] ResticStatus restore_single_file(const OperationContext& context, const char* snapshot_id,
                                               const char16_t* snapshot_path, const BatchFile& file,
                                               bool* is_folder) noexcept;

// Whether restic would fail the same way for a file fetched alone (the
// password, the repository, restic itself): the copy ends with it.
[[nodiscard]] bool fails_alone_too(ResticStatus status) noexcept;

// Ends the thread's operation (a cancelled copy); its restores end and their staging folders go.
void end_thread_copy() noexcept;

// Ends every operation (initialisation starts over, the library is freed).
void end_all_copies() noexcept;

// Removes the staging folders that processes no longer running left behind.
void sweep_staging_leftovers() noexcept;

}  // namespace tarnwick
