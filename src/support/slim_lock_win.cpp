// SlimLock on Windows: the SRW lock lives in the lock's one pointer of state.
// (A Windows file in the portable core: the listing cache's lock needs it.)
#include <windows.h>

#include "support/slim_lock.h"

namespace tarnwick {
namespace {

static_assert(sizeof(SRWLOCK) == sizeof(void*) && alignof(SRWLOCK) <= alignof(void*));

PSRWLOCK srw(void*& state) { return reinterpret_cast<PSRWLOCK>(&state); }

}  // namespace

void SlimLock::lock() noexcept { AcquireSRWLockExclusive(srw(state_)); }
bool SlimLock::try_lock() noexcept { return TryAcquireSRWLockExclusive(srw(state_)) != 0; }
void SlimLock::unlock() noexcept { ReleaseSRWLockExclusive(srw(state_)); }
void SlimLock::lock_shared() noexcept { AcquireSRWLockShared(srw(state_)); }
void SlimLock::unlock_shared() noexcept { ReleaseSRWLockShared(srw(state_)); }

}  // namespace tarnwick
