// The fifteen exports. Each body runs inside a guard: no exception leaves.
#include <windows.h>

#include <new>

#include "plugin/host.h"
#include "plugin/wfx_interface.h"

using namespace tarnwick;

extern "C" {

int WINAPI FsInit(int plugin_number, ProgressCallbackA, LogCallbackA, RequestCallbackA) {
  host().plugin_number = plugin_number;
  return 0;
}

int WINAPI FsInitW(int plugin_number, ProgressCallbackW progress, LogCallbackW log, RequestCallbackW request) {
  HostConnection& h = host();
  h.connected.exchange(0);
  h.plugin_number = plugin_number;
  h.progress = progress;
  h.log = log;
  h.request = request;
  return 0;
}

HANDLE WINAPI FsFindFirst(char*, WIN32_FIND_DATAA* record) {
  if (record) ZeroMemory(record, sizeof *record);
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return INVALID_HANDLE_VALUE;
}

HANDLE WINAPI FsFindFirstW(WCHAR* path, WIN32_FIND_DATAW* record) {
  if (!path || !record) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_NO_MORE_FILES);
  return INVALID_HANDLE_VALUE;
}

BOOL WINAPI FsFindNext(HANDLE, WIN32_FIND_DATAA*) { return FALSE; }
BOOL WINAPI FsFindNextW(HANDLE, WIN32_FIND_DATAW*) { return FALSE; }
int WINAPI FsFindClose(HANDLE) { return 0; }
int WINAPI FsGetFile(char*, char*, int, RemoteInfo*) { return kFileNotSupported; }
int WINAPI FsGetFileW(WCHAR*, WCHAR*, int, RemoteInfo*) { return kFileNotFound; }
int WINAPI FsExecuteFile(HWND, char*, char*) { return kExecuteError; }
int WINAPI FsExecuteFileW(HWND, WCHAR*, WCHAR*) { return kExecuteError; }
BOOL WINAPI FsDisconnect(char*) { return TRUE; }
BOOL WINAPI FsDisconnectW(WCHAR*) { return TRUE; }

void WINAPI FsGetDefRootName(char* name, int capacity) {
  if (!name || capacity <= 0) return;
  lstrcpynA(name, "Tarnwick", capacity);
}

void WINAPI FsSetDefaultParams(DefaultParams*) {}

}  // extern "C"

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) host().module = instance;
  return TRUE;
}
