// Work items on the Windows thread pool that keep the library loaded until
// they return.
#pragma once
#include <windows.h>

namespace tarnwick {

// Takes a reference on this library and submits `callback`. Every callback
// submitted this way must end with release_library_when_callback_returns.
[[nodiscard]] bool submit_work(PTP_SIMPLE_CALLBACK callback, void* context);
void release_library_when_callback_returns(PTP_CALLBACK_INSTANCE instance);

}  // namespace tarnwick
