// The connection to the host: its callbacks, the plug-in number, the
// connection flag, the services registered with the layers below and the
// progress adapters.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "plugin/wfx_interface.h"

namespace tarnwick {

struct HostConnection {
  int plugin_number = 0;
  ProgressCallbackW progress = nullptr;
  LogCallbackW log = nullptr;
  RequestCallbackW request = nullptr;
  std::atomic<long> connected{0};       // 1 after the connect line went to the log window
  std::atomic<long> connection_log{1};  // copy of ConnectionLog
  HMODULE module = nullptr;
};

HostConnection& host();

// Hands the log window and the password dialog to the layers below (the
// log's host-window lines, the credential requests and the connect line).
// Called at initialisation, before anything can ask for them.
void register_host_services() noexcept;

// Source, target and size for the host's progress callback.
struct ProgressContext {
  const char16_t* source = nullptr;
  const char16_t* target = nullptr;
  uint64_t size = 0;
};

// The cancel poll of every run made for a host call: 1 when the user aborted.
int poll_host_cancel(void* context);
// Reports bytes written by a copy as a percentage (at most 99).
int report_copy_progress(uint64_t done, void* context);
// The same for `done` of `total` bytes (a restore of more than the file).
int report_copy_share(const ProgressContext* progress, uint64_t done, uint64_t total);

// The root name in the ANSI code page, as the host's narrow interface needs it.
inline constexpr size_t kAnsiRootNameBytes = 1040;
// Converts `name` into `out`; false when the conversion fails or would lose a
// character (best-fit or default characters, unless the code page is UTF-8).
// `length` gets the bytes without the terminator.
[[nodiscard]] bool root_name_to_ansi(const char16_t* name, char (&out)[kAnsiRootNameBytes], size_t* length);

}  // namespace tarnwick
