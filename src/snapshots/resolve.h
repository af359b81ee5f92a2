// Resolving a path below a repository against its snapshot list.
#pragma once
#include <string_view>

#include "credentials/operation.h"
#include "snapshots/views.h"

namespace tarnwick {

// The cached list when the operation runs with remembered credentials, else
// a fresh `restic snapshots`, which then goes to the cache.
[[nodiscard]] ResticStatus resolve_repository_path(const OperationContext& context, std::u16string_view rest,
                                                   bool want_listing, PathResolution* resolution) noexcept;

}  // namespace tarnwick
