// The process-wide lock, owned by the password cache.
#pragma once
#include <windows.h>

namespace tarnwick {

// Guards the password cache, its timer and (for clearing) the listing cache.
// Always taken before the listing cache's lock.
SRWLOCK& process_lock();

}  // namespace tarnwick
