// Loading Tarnwick.ini and handing its process-wide values to the password
// cache, the listing cache and the host connection.
#pragma once
#include <cstddef>

#include "config/settings.h"

namespace tarnwick {

// load_settings, then the password time-out, the listing cache budget and the
// connection-log switch take the new values. Same result as load_settings.
[[nodiscard]] bool apply_settings(Settings& settings) noexcept;
// The three process-wide steps of apply_settings for a record already loaded.
void apply_process_values(const Settings& settings) noexcept;
// apply_settings on a record of its own; copies RootName (truncated to capacity).
void load_root_name(char16_t* out, size_t capacity) noexcept;

}  // namespace tarnwick
