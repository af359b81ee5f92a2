// Work on the thread pool: reading whole snapshots into the listing cache,
// and re-reading snapshot lists that have grown old.
#pragma once
#include <cstdint>
#include <string_view>

#include "config/settings.h"

namespace tarnwick {

// Fills kCredentialUnits with the remembered password (first 512 units) and
// S3 secret key (last 512) of `alias`; false when nothing is remembered. The
// plug-in passes the password cache's recall_remembered_credentials.
using CredentialGetter = bool (*)(const char16_t* alias, char16_t* buffer);

void start_background_read(const Repository& repository, const char16_t* restic_path, const char* snapshot_id,
                           CredentialGetter credential_getter) noexcept;
// True while the background read of the snapshot runs.
[[nodiscard]] bool is_snapshot_being_read(const Repository& repository, const char* snapshot_id) noexcept;
void start_list_refresh(const Repository& repository, const char16_t* restic_path, std::string_view time_format,
                        uint64_t threshold_ms, CredentialGetter credential_getter) noexcept;

}  // namespace tarnwick
