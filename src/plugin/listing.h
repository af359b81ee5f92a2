// Listings below a repository, and the small shared operations on paths
// inside snapshots.
#pragma once
#include <windows.h>

#include "credentials/operation.h"
#include "plugin/error_report.h"
#include "plugin/host.h"
#include "plugin/virtual_path.h"

namespace tarnwick {

HANDLE list_repository_path(const char16_t* host_path, const VirtualPath& path, WIN32_FIND_DATAW* record);

// The folder the user typed on the host's command line: the first listing of
// it within a few seconds may wait for restic to read the snapshot list again
// when the remembered list lacks it (a snapshot made since, say). Listings
// of names the list lacks otherwise never wait for that: file managers ask
// for desktop.ini and the like in every folder.
void note_typed_folder(const char16_t* host_path) noexcept;

enum class PathKind { missing = 0, folder = 1, file = 2 };

// Whether `path` (below the snapshot) is a folder, a file or missing: from the
// cached index when the credentials were remembered, else with `restic ls`.
[[nodiscard]] ResticStatus probe_path(const OperationContext& context, const char* snapshot_id,
                                      const char16_t* path, PathKind* kind) noexcept;

// The run control of every host call: 30 minutes, the host's progress
// callback as cancel poll, restic's retry lines to the log.
struct HostRunControl {
  HostRunControl(const char16_t* host_path, const Repository& repository);
  HostRunControl(const HostRunControl&) = delete;
  HostRunControl& operator=(const HostRunControl&) = delete;
  ProgressContext progress;
  RetryContext retry;
  RunControl control;
};

}  // namespace tarnwick
