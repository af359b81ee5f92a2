// Requests for the same folder listing at the same time share one restic run,
// and one with remembered credentials that comes within seconds of a run takes
// its result: a file manager may ask for a folder again while its first
// listing still runs, or right after it.
#pragma once
#include "credentials/operation.h"
#include "snapshots/restic_listing.h"
#include "support/compact_records.h"

namespace tarnwick {

// `restic ls` of one folder (list_folder_compact's results), or the result of the same
// run started by another request of this repository and generation. A request
// that waits stays cancellable; a run that ends in anything but records or
// "not a folder" is not shared, and the waiting request runs restic itself.
[[nodiscard]] ResticStatus list_folder_shared(const OperationContext& context, const char* snapshot_id,
                                              const char16_t* path, CompactRecords* records,
                                              bool* is_file) noexcept;

using FolderLister = decltype(&list_folder_compact);
// For tests: what runs `restic ls` of a folder (null: list_folder_compact).
void set_folder_lister(FolderLister lister) noexcept;

}  // namespace tarnwick
