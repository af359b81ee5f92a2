// The gate before every repository operation.
#pragma once
#include "config/settings.h"
#include "restic/version_check.h"

namespace tarnwick {

// restic resolved, new enough, and the repository's section usable; shows
// its own message when refused.
[[nodiscard]] ResticCheck check_restic_ready(const Settings& settings, const Repository& repository,
                                             CancelPollFunction cancel_poll, void* cancel_context) noexcept;

}  // namespace tarnwick
