// The host file manager's file-system plug-in interface, as the plug-in sees it.
#pragma once
#include <windows.h>

#include <cstddef>

namespace tarnwick {

using ProgressCallbackW = int(WINAPI*)(int plugin_number, WCHAR* source, WCHAR* target, int percent);
using LogCallbackW = void(WINAPI*)(int plugin_number, int message_type, WCHAR* text);
using RequestCallbackW = BOOL(WINAPI*)(int plugin_number, int request_type, WCHAR* title, WCHAR* text,
                                       WCHAR* returned_text, int returned_capacity);
using ProgressCallbackA = int(WINAPI*)(int plugin_number, char* source, char* target, int percent);
using LogCallbackA = void(WINAPI*)(int plugin_number, int message_type, char* text);
using RequestCallbackA = BOOL(WINAPI*)(int plugin_number, int request_type, char* title, char* text,
                                       char* returned_text, int returned_capacity);

// Log message types.
inline constexpr int kLogConnect = 1;
inline constexpr int kLogDisconnect = 2;
inline constexpr int kLogDetails = 3;
inline constexpr int kLogTransferComplete = 4;
inline constexpr int kLogImportantError = 6;

// Request types.
inline constexpr int kRequestPassword = 2;
inline constexpr int kRequestMessageBox = 8;

// FsGetFileW results.
inline constexpr int kFileOk = 0;
inline constexpr int kFileExists = 1;
inline constexpr int kFileNotFound = 2;
inline constexpr int kFileReadError = 3;
inline constexpr int kFileWriteError = 4;
inline constexpr int kFileUserAbort = 5;
inline constexpr int kFileNotSupported = 6;

// Copy flags.
inline constexpr int kCopyOverwrite = 1;
inline constexpr int kCopyResume = 2;
inline constexpr int kCopyMove = 4;

// FsStatusInfoW: the start and end of an operation, and the get operations among its kinds.
inline constexpr int kStatusStart = 0;
inline constexpr int kStatusEnd = 1;
inline constexpr int kStatusOpGetSingle = 2;
inline constexpr int kStatusOpGetMulti = 3;
inline constexpr int kStatusOpGetMultiThread = 19;  // a copy in the background

// FsGetBackgroundFlags: what may run on a background thread, and whether the host asks the user.
inline constexpr int kBackgroundDownload = 1;
inline constexpr int kBackgroundUpload = 2;
inline constexpr int kBackgroundAskUser = 4;

// FsExecuteFileW results.
inline constexpr int kExecuteOk = 0;
inline constexpr int kExecuteError = 1;
inline constexpr int kExecuteYourself = -1;
inline constexpr int kExecuteSymlink = -2;  // the host goes to the path written back

// Content fields (columns). A field declares its type; a value request
// returns the type of what it wrote, or one of the value results below.
inline constexpr int kFieldNoMoreFields = 0;
inline constexpr int kFieldNumeric32 = 1;
inline constexpr int kFieldNumeric64 = 2;
inline constexpr int kFieldString = 8;      // ANSI code page
inline constexpr int kFieldDateTime = 10;   // a FILETIME (UTC)
inline constexpr int kFieldStringW = 11;    // UTF-16
inline constexpr int kValueNoSuchField = -1;
inline constexpr int kValueFileError = -2;
inline constexpr int kValueEmpty = -3;
// Default sort orders: ascending (a..z, 1..9) and descending.
inline constexpr int kSortAscending = 1;
inline constexpr int kSortDescending = -1;

struct RemoteInfo {
  DWORD size_low;
  DWORD size_high;
  FILETIME last_write_time;
  int attributes;
};

struct DefaultParams {
  int size;
  DWORD interface_version_low;
  DWORD interface_version_high;
  char default_ini_name[MAX_PATH];
};

// The host's records have the same layout in both builds.
static_assert(sizeof(RemoteInfo) == 20);
static_assert(offsetof(RemoteInfo, last_write_time) == 8 && offsetof(RemoteInfo, attributes) == 16);
static_assert(sizeof(DefaultParams) == 12 + MAX_PATH);
// The narrow find-data record is WIN32_FIND_DATAA (320 bytes).
static_assert(sizeof(WIN32_FIND_DATAA) == 320);
static_assert(sizeof(WIN32_FIND_DATAW) == 592);

}  // namespace tarnwick

extern "C" {
int WINAPI FsInit(int plugin_number, tarnwick::ProgressCallbackA progress, tarnwick::LogCallbackA log,
                  tarnwick::RequestCallbackA request);
int WINAPI FsInitW(int plugin_number, tarnwick::ProgressCallbackW progress, tarnwick::LogCallbackW log,
                   tarnwick::RequestCallbackW request);
HANDLE WINAPI FsFindFirst(char* path, WIN32_FIND_DATAA* record);
HANDLE WINAPI FsFindFirstW(WCHAR* path, WIN32_FIND_DATAW* record);
BOOL WINAPI FsFindNext(HANDLE handle, WIN32_FIND_DATAA* record);
BOOL WINAPI FsFindNextW(HANDLE handle, WIN32_FIND_DATAW* record);
int WINAPI FsFindClose(HANDLE handle);
int WINAPI FsGetFile(char* remote_name, char* local_name, int copy_flags, tarnwick::RemoteInfo* info);
int WINAPI FsGetFileW(WCHAR* remote_name, WCHAR* local_name, int copy_flags, tarnwick::RemoteInfo* info);
int WINAPI FsExecuteFile(HWND main_window, char* remote_name, char* verb);
int WINAPI FsExecuteFileW(HWND main_window, WCHAR* remote_name, WCHAR* verb);
BOOL WINAPI FsDisconnect(char* disconnect_root);
BOOL WINAPI FsDisconnectW(WCHAR* disconnect_root);
void WINAPI FsGetDefRootName(char* name, int capacity);
void WINAPI FsSetDefaultParams(tarnwick::DefaultParams* params);
void WINAPI FsStatusInfo(char* remote_dir, int start_end, int operation);
void WINAPI FsStatusInfoW(WCHAR* remote_dir, int start_end, int operation);
int WINAPI FsGetBackgroundFlags();
int WINAPI FsContentGetSupportedField(int field, char* name, char* units, int capacity);
int WINAPI FsContentGetValue(char* path, int field, int unit, void* value, int capacity, int flags);
int WINAPI FsContentGetValueW(WCHAR* path, int field, int unit, void* value, int capacity, int flags);
int WINAPI FsContentGetDefaultSortOrder(int field);
BOOL WINAPI FsContentGetDefaultView(char* contents, char* headers, char* widths, char* options, int capacity);
BOOL WINAPI FsContentGetDefaultViewW(WCHAR* contents, WCHAR* headers, WCHAR* widths, WCHAR* options, int capacity);
}
