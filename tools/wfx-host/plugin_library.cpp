/*
 * Loads the plug-in DLL, fills a table of typed pointers to its exports and hands it the start-up
 * parameters and callbacks. The table and the module handle live in one PluginLibrary, so the
 * pointers are usable only while that object keeps the library loaded. The order is load_plugin,
 * init_plugin, the commands' calls, then unload_plugin.
 */
#include "plugin_library.h"

#include <cstring>
#include <utility>

#include "callbacks.h"
#include "output.h"

namespace wfx_host {

namespace {

// Fn is deduced from the field passed in, so the field's declared type decides the cast; nothing
// checks it against the real export.
template <typename Fn>
bool resolve(HMODULE module, const char* name, Fn& fn) {
  // A cast through FARPROC is how every Windows host turns an export into a typed pointer.
  fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  if (fn) return true;
  // Saved first, because printing the diagnostic can change the thread's last error.
  DWORD error = GetLastError();
  print_diagnostic("wfx-host: the plug-in has no export " + std::string(name));
  SetLastError(error ? error : ERROR_PROC_NOT_FOUND);
  return false;
}

}  // namespace

// Whatever plugin held is let go before the new load, so a reload does not just raise the old
// module's reference count. On failure plugin stays empty and GetLastError gives the reason.
bool load_plugin(const std::wstring& path, PluginLibrary& plugin) {
  plugin = {};
  PluginLibrary p;
  p.module.reset(LoadLibraryW(path.c_str()));
  if (!p.module) {
    DWORD error = GetLastError();
    print_diagnostic("wfx-host: cannot load " + to_utf8(path));
    SetLastError(error);
    return false;
  }
  HMODULE module = p.module.get();
  // Resolve all of them (not stopping at the first) so that every missing name is reported.
  bool ok = resolve(module, "FsInit", p.FsInit);
  // resolve stands left of && so that it runs even when ok is already false.
  ok = resolve(module, "FsInitW", p.FsInitW) && ok;
  ok = resolve(module, "FsFindFirst", p.FsFindFirst) && ok;
  ok = resolve(module, "FsFindFirstW", p.FsFindFirstW) && ok;
  ok = resolve(module, "FsFindNext", p.FsFindNext) && ok;
  ok = resolve(module, "FsFindNextW", p.FsFindNextW) && ok;
  ok = resolve(module, "FsFindClose", p.FsFindClose) && ok;
  ok = resolve(module, "FsGetFile", p.FsGetFile) && ok;
  ok = resolve(module, "FsGetFileW", p.FsGetFileW) && ok;
  ok = resolve(module, "FsExecuteFile", p.FsExecuteFile) && ok;
  ok = resolve(module, "FsExecuteFileW", p.FsExecuteFileW) && ok;
  ok = resolve(module, "FsDisconnect", p.FsDisconnect) && ok;
  ok = resolve(module, "FsDisconnectW", p.FsDisconnectW) && ok;
  ok = resolve(module, "FsGetDefRootName", p.FsGetDefRootName) && ok;
  ok = resolve(module, "FsSetDefaultParams", p.FsSetDefaultParams) && ok;
  // This export and the ones below are optional: a missing one leaves a null pointer and does not
  // fail the load, so callers must test it first, as status_info does.
  p.FsStatusInfoW = reinterpret_cast<FsStatusInfoWFn>(reinterpret_cast<void*>(GetProcAddress(module, "FsStatusInfoW")));
  p.FsGetBackgroundFlags =
      reinterpret_cast<FsGetBackgroundFlagsFn>(reinterpret_cast<void*>(GetProcAddress(module, "FsGetBackgroundFlags")));
  p.FsContentGetSupportedField = reinterpret_cast<FsContentGetSupportedFieldFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "FsContentGetSupportedField")));
  p.FsContentGetValueW =
      reinterpret_cast<FsContentGetValueWFn>(reinterpret_cast<void*>(GetProcAddress(module, "FsContentGetValueW")));
  p.FsContentGetDefaultViewW = reinterpret_cast<FsContentGetDefaultViewWFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "FsContentGetDefaultViewW")));
  if (!ok) {
    // Clearing p frees the library, which can change the last error, so the code is kept across
    // it.
    DWORD error = GetLastError();
    p = {};
    SetLastError(error);
    return false;
  }
  plugin = std::move(p);
  return true;
}

// Parameters go in before FsInitW, so the plug-in already knows its INI path when it is
// initialised.
void init_plugin(const PluginLibrary& plugin) {
  tarnwick::DefaultParams params{};
  params.size = sizeof params;
  params.interface_version_low = 0;
  params.interface_version_high = 2;
  // The file manager names its own plug-in INI here; ours sits beside the host.
  char exe[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, exe, MAX_PATH);
  // A return of MAX_PATH means the path was cut off; the INI name then stays empty from the zeroed
  // struct.
  if (n > 0 && n < MAX_PATH) {
    char* slash = std::strrchr(exe, '\\');
    if (slash) *slash = 0;
    // Copies at most 239 characters and a NUL; the 13 of "\wfx-host.ini" make 252, still below
    // MAX_PATH.
    lstrcpynA(params.default_ini_name, exe, MAX_PATH - 20);
    lstrcatA(params.default_ini_name, "\\wfx-host.ini");
  }
  plugin.FsSetDefaultParams(&params);
  plugin.FsInitW(1, progress_callback, log_callback, request_callback);
}

// Assigning an empty object frees the module and clears the pointers along with it.
void unload_plugin(PluginLibrary& plugin) { plugin = {}; }

}  // namespace wfx_host
