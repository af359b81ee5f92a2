// disconnect, init, reload, load-twice and unload-wait: the plug-in's life in
// the host, as a file manager disconnects, loads and frees it.
#include "command_helpers.h"
#include "command_list.h"
#include "output.h"

namespace wfx_host {

namespace {

bool load(Host& host) {
  if (!load_plugin(host.plugin_path, host.plugin)) return fail(GetLastError());
  init_plugin(host.plugin);
  return true;
}

bool reload(Host& host) {
  unload_plugin(host.plugin);
  return load(host);
}

}  // namespace

bool command_disconnect(Host& host, const Arguments& args) {
  if (args.size() != 2) return usage_error("usage: disconnect ROOT");
  std::vector<wchar_t> root = buffer_of(args[1], MAX_PATH);
  BOOL result = host.plugin.FsDisconnectW(root.data());
  print_line("result " + std::to_string(result));
  return result != FALSE;
}

bool command_init(Host& host, const Arguments& args) {
  if (args.size() != 1) return usage_error("usage: init");
  init_plugin(host.plugin);
  return true;
}

bool command_reload(Host& host, const Arguments& args) {
  if (args.size() != 1) return usage_error("usage: reload");
  return reload(host);
}

bool command_load_twice(Host& host, const Arguments& args) {
  if (!reload(host)) return false;
  if (args.size() == 1) return true;
  return run_command(host, Arguments(args.begin() + 1, args.end()));
}

// Frees the library as the file manager does when it unloads a plug-in, tells
// whether its code is still mapped (work items hold references), waits up to
// MS for it to go, then loads and initialises it again.
bool command_unload_wait(Host& host, const Arguments& args) {
  long long ms = 0;
  if (args.size() != 2 || !parse_number(args[1], ms) || ms < 0) return usage_error("usage: unload-wait MS");
  HMODULE module = host.plugin.module.get();
  auto mapped = [module] {
    HMODULE found = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCWSTR>(module), &found) &&
           found == module;
  };
  unload_plugin(host.plugin);
  print_line(std::string("mapped-after-free ") + (mapped() ? "1" : "0"));
  ULONGLONG started = GetTickCount64();
  while (mapped() && GetTickCount64() - started < static_cast<ULONGLONG>(ms)) Sleep(20);
  bool gone = !mapped();
  print_line(gone ? "unloaded" : "still-mapped");
  return load(host) && gone;
}

}  // namespace wfx_host
