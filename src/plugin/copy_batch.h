// A copy operation of the host (between its status calls START and END, on
// one thread): the files its tree listing showed, fetched with one `restic
// restore` into a hidden staging folder on the target's volume when the
// first of them is asked for, and each handed over to its target when the
// host asks for it. Without the status calls every file is copied alone.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "credentials/operation.h"
#include "plugin/host.h"
#include "support/find_data.h"

namespace tarnwick {

// FsStatusInfoW: a get operation starting or ending on this thread. Whatever
// the thread's previous operation left is cleared first.
void copy_status(const char16_t* remote_dir, int start_end, int operation) noexcept;

// A folder listed on this thread: when it lies below the folder of the
// thread's copy operation, its files are what the host is going to ask for.
void note_listed_folder(const char16_t* host_path, const char16_t* alias, const char* snapshot_id,
                        const std::u16string& snapshot_folder, const std::vector<FindData>& records) noexcept;

// Whether `host_path` lies below the folder of this thread's copy operation.
[[nodiscard]] bool is_below_copied_folder(const char16_t* host_path) noexcept;

// One file the host asks for within a copy operation.
struct BatchFile {
  const char* snapshot_id;  // where the remote name resolved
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

// Copies the file from the batch, running the restore first when no staged
// copy of it waits.
[[nodiscard]] BatchAnswer copy_from_batch(const OperationContext& context, const BatchFile& file,
                                   ResticStatus* status) noexcept;

// Ends the thread's operation (a cancelled copy); its staging folder goes.
void end_thread_copy() noexcept;

// Ends every operation (initialisation starts over, the library is freed).
void end_all_copies() noexcept;

// Removes the staging folders that processes no longer running left behind.
void sweep_staging_leftovers() noexcept;

}  // namespace tarnwick
