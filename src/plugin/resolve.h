// Resolving a path below a repository against its snapshot list.
#pragma once
#include <cstdint>
#include <string_view>

#include "credentials/operation.h"
#include "snapshots/views.h"

namespace tarnwick {

// A path not found in a cached list younger than this is not read afresh.
inline constexpr uint64_t kNotFoundRereadMs = 5000;

// The cached list when the operation runs with remembered credentials, else
// a fresh `restic snapshots`, which then goes to the cache. A path the cached
// list lacks is not found; when some list could hold it, the list is re-read
// in the background (SnapshotListRefreshSeconds), and only a folder the user
// `typed` is read afresh at once, when the cached list is at least
// kNotFoundRereadMs old.
[[nodiscard]] ResticStatus resolve_repository_path(const OperationContext& context, std::u16string_view rest,
                                                   bool want_listing, PathResolution* resolution,
                                                   bool typed = false) noexcept;

}  // namespace tarnwick
