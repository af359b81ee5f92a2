// Loads a plug-in DLL the way the file manager does: by file name, all fifteen
// exports resolved by name (and the optional status and background calls),
// default parameters set, then FsInitW.
#pragma once
#include <windows.h>

#include <string>

#include "handles.h"
#include "plugin/wfx_interface.h"

namespace wfx_host {

using FsInitFn = int(WINAPI*)(int, tarnwick::ProgressCallbackA, tarnwick::LogCallbackA, tarnwick::RequestCallbackA);
using FsInitWFn = int(WINAPI*)(int, tarnwick::ProgressCallbackW, tarnwick::LogCallbackW, tarnwick::RequestCallbackW);
using FsFindFirstFn = HANDLE(WINAPI*)(char*, WIN32_FIND_DATAA*);
using FsFindFirstWFn = HANDLE(WINAPI*)(WCHAR*, WIN32_FIND_DATAW*);
using FsFindNextFn = BOOL(WINAPI*)(HANDLE, WIN32_FIND_DATAA*);
using FsFindNextWFn = BOOL(WINAPI*)(HANDLE, WIN32_FIND_DATAW*);
using FsFindCloseFn = int(WINAPI*)(HANDLE);
using FsGetFileFn = int(WINAPI*)(char*, char*, int, tarnwick::RemoteInfo*);
using FsGetFileWFn = int(WINAPI*)(WCHAR*, WCHAR*, int, tarnwick::RemoteInfo*);
using FsExecuteFileFn = int(WINAPI*)(HWND, char*, char*);
using FsExecuteFileWFn = int(WINAPI*)(HWND, WCHAR*, WCHAR*);
using FsDisconnectFn = BOOL(WINAPI*)(char*);
using FsDisconnectWFn = BOOL(WINAPI*)(WCHAR*);
using FsGetDefRootNameFn = void(WINAPI*)(char*, int);
using FsSetDefaultParamsFn = void(WINAPI*)(tarnwick::DefaultParams*);
using FsStatusInfoWFn = void(WINAPI*)(WCHAR*, int, int);
using FsGetBackgroundFlagsFn = int(WINAPI*)();
using FsContentGetSupportedFieldFn = int(WINAPI*)(int, char*, char*, int);
using FsContentGetValueWFn = int(WINAPI*)(WCHAR*, int, int, void*, int, int);
using FsContentGetDefaultViewWFn = BOOL(WINAPI*)(WCHAR*, WCHAR*, WCHAR*, WCHAR*, int);

// Owns the loaded DLL: it is freed when the library is replaced or goes.
struct PluginLibrary {
  Library module;
  FsInitFn FsInit = nullptr;
  FsInitWFn FsInitW = nullptr;
  FsFindFirstFn FsFindFirst = nullptr;
  FsFindFirstWFn FsFindFirstW = nullptr;
  FsFindNextFn FsFindNext = nullptr;
  FsFindNextWFn FsFindNextW = nullptr;
  FsFindCloseFn FsFindClose = nullptr;
  FsGetFileFn FsGetFile = nullptr;
  FsGetFileWFn FsGetFileW = nullptr;
  FsExecuteFileFn FsExecuteFile = nullptr;
  FsExecuteFileWFn FsExecuteFileW = nullptr;
  FsDisconnectFn FsDisconnect = nullptr;
  FsDisconnectWFn FsDisconnectW = nullptr;
  FsGetDefRootNameFn FsGetDefRootName = nullptr;
  FsSetDefaultParamsFn FsSetDefaultParams = nullptr;
  // Optional, as for the file manager: null when the plug-in lacks them.
  FsStatusInfoWFn FsStatusInfoW = nullptr;
  FsGetBackgroundFlagsFn FsGetBackgroundFlags = nullptr;
  // The content (column) exports a host looks up but does without: null when absent.
  FsContentGetSupportedFieldFn FsContentGetSupportedField = nullptr;
  FsContentGetValueWFn FsContentGetValueW = nullptr;
  FsContentGetDefaultViewWFn FsContentGetDefaultViewW = nullptr;
};

// Loads the DLL and resolves every export; on failure returns false with the
// Windows last error set, having explained the failure on standard error.
[[nodiscard]] bool load_plugin(const std::wstring& path, PluginLibrary& plugin);

// FsSetDefaultParams, then FsInitW with plug-in number 1 and the host's callbacks.
void init_plugin(const PluginLibrary& plugin);

// Frees the DLL and clears every pointer.
void unload_plugin(PluginLibrary& plugin);

}  // namespace wfx_host
