#include "support/thread_pool.h"

namespace tarnwick {
namespace {

HMODULE this_library(DWORD extra_flags) {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | extra_flags,
                     reinterpret_cast<LPCWSTR>(&submit_work), &module);
  return module;
}

}  // namespace

bool submit_work(PTP_SIMPLE_CALLBACK callback, void* context) {
  // The reference keeps our code loaded until the callback has returned, even
  // when the host frees the library meanwhile.
  HMODULE reference = this_library(0);
  if (TrySubmitThreadpoolCallback(callback, context, nullptr)) return true;
  DWORD error = GetLastError();
  if (reference) FreeLibrary(reference);
  SetLastError(error);
  return false;
}

void release_library_when_callback_returns(PTP_CALLBACK_INSTANCE instance) {
  if (HMODULE module = this_library(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT))
    FreeLibraryWhenCallbackReturns(instance, module);
}

}  // namespace tarnwick
