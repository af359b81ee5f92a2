// The exports. Each body runs inside a guard so that no exception
// leaves: running out of memory becomes the out-of-memory result.
#include <windows.h>

#include <new>

#include "config/config.h"
#include "credentials/credentials.h"
#include "credentials/password_cache.h"
#include "plugin/apply_settings.h"
#include "plugin/commands.h"
#include "plugin/content_fields.h"
#include "plugin/copy.h"
#include "plugin/copy_batch.h"
#include "plugin/find_list.h"
#include "plugin/host.h"
#include "plugin/listed_records.h"
#include "plugin/listing.h"
#include "plugin/properties.h"
#include "plugin/virtual_path.h"
#include "plugin/wfx_interface.h"
#include "support/log.h"
#include "support/text.h"
#include "support/win_util.h"

using namespace tarnwick;

namespace {

constexpr char kVersion[] = "2.3.2";

// Also delivers the host-log lines held by code that ran under the
// process-wide lock (the password timer's among them), before and after the
// call, on the host's thread with no lock held.
template <typename Result, typename Body>
Result guarded(Result on_failure, Body body) noexcept {
  // Lines held since the last call go out first, so the host's log shows them ahead of what this
  // call adds.
  deliver_held_host_lines();
  // The failure value stands unless the body returns, so each export picks what the host gets
  // after an exception: kFileReadError for a copy, INVALID_HANDLE_VALUE for a listing.
  Result result = on_failure;
  try {
    result = body();
  } catch (...) {  // std::bad_alloc in practice
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  // The body's last error is part of its answer to the host. Delivering the held lines runs more
  // code that may overwrite it, so it is read first and put back as the last step.
  DWORD error = GetLastError();
  deliver_held_host_lines();
  SetLastError(error);
  return result;
}

// ANSI code page text into a wide buffer of `capacity` units; false when it
// does not convert or does not fit.
[[nodiscard]] bool ansi_to_wide(const char* text, wchar_t* out, int capacity) {
  // The length of -1 makes the terminator part of the conversion, so a positive count also means
  // that `out` is terminated. With MAX_PATH units a text of 259 fits and one of 260 fails rather
  // than being cut short.
  int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, out, capacity);
  return n > 0;
}

}  // namespace

extern "C" {

// Keeps only the number; the ANSI callbacks are dropped, as the code calls the host through the
// wide ones that FsInitW stores.
int WINAPI FsInit(int plugin_number, ProgressCallbackA, LogCallbackA, RequestCallbackA) {
  host().plugin_number = plugin_number;
  return 0;
}

int WINAPI FsInitW(int plugin_number, ProgressCallbackW progress, LogCallbackW log, RequestCallbackW request) {
  return guarded(0, [&] {
    // Initialisation can start over in a running process, so passwords, listings and copies of the
    // earlier round are dropped before the new callbacks are stored.
    forget_all_credentials();
    forget_listed_records();
    forget_cancelled_prompt();
    end_all_copies();
    sweep_staging_leftovers();
    HostConnection& h = host();
    // Starts as not connected; while this is 0, FsDisconnectW has nothing to do.
    h.connected.exchange(0);
    h.plugin_number = plugin_number;
    h.progress = progress;
    h.log = log;
    h.request = request;
    register_host_services();
    // These settings are loaded only to be put into effect. A failure does not stop
    // initialisation, and free_settings runs whatever apply_settings returned.
    Settings settings;
    (void)apply_settings(settings);
    free_settings(settings);
    log_line(u"FsInitW: Tarnwick %hs (%u-bit), plugin directory %ls", kVersion,
             static_cast<unsigned>(sizeof(void*) * 8), plugin_folder());
    return 0;
  });
}

// The ANSI listing always fails; the cleared record keeps the host from reading stale data out of
// it.
HANDLE WINAPI FsFindFirst(char*, WIN32_FIND_DATAA* record) {
  if (record) ZeroMemory(record, sizeof *record);
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return INVALID_HANDLE_VALUE;
}

HANDLE WINAPI FsFindFirstW(WCHAR* path, WIN32_FIND_DATAW* record) {
  return guarded(INVALID_HANDLE_VALUE, [&]() -> HANDLE {
    if (!path || !record) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    // Cleared before the path is parsed, so the record holds no leftovers on the failing path
    // either.
    ZeroMemory(record, sizeof *record);
    VirtualPath parsed;
    if (!parse_virtual_path(as_u16(path), &parsed)) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    // The root has its own listing; every other path that parses goes on with both its text and
    // its parsed form.
    if (parsed.kind == VirtualPath::Kind::root) return list_root(record);
    return list_repository_path(as_u16(path), parsed, record);
  });
}

BOOL WINAPI FsFindNext(HANDLE, WIN32_FIND_DATAA*) { return FALSE; }

BOOL WINAPI FsFindNextW(HANDLE handle, WIN32_FIND_DATAW* record) { return find_list_next(handle, record); }

int WINAPI FsFindClose(HANDLE handle) {
  find_list_close(handle);
  return 0;
}

int WINAPI FsGetFile(char*, char*, int, RemoteInfo*) { return kFileNotSupported; }

int WINAPI FsGetFileW(WCHAR* remote_name, WCHAR* local_name, int copy_flags, RemoteInfo* info) {
  return guarded(kFileReadError, [&] { return get_file(as_u16(remote_name), as_u16(local_name), copy_flags, info); });
}

// Converts both texts and hands over to the wide version, which has a guard of its own. A name or
// verb that is null, unconvertible or longer than 259 units ends in kExecuteError before anything
// is executed.
int WINAPI FsExecuteFile(HWND main_window, char* remote_name, char* verb) {
  return guarded(kExecuteError, [&] {
    wchar_t wide_name[MAX_PATH];
    wchar_t wide_verb[MAX_PATH];
    if (!remote_name || !verb || !ansi_to_wide(remote_name, wide_name, MAX_PATH) ||
        !ansi_to_wide(verb, wide_verb, MAX_PATH))
      return kExecuteError;
    int result = FsExecuteFileW(main_window, wide_name, wide_verb);
    // With kExecuteSymlink the name buffer carries a result back to the host, so it is converted
    // into the caller's buffer, which must hold MAX_PATH bytes. If that fails, the host must not
    // follow the old name, hence the error.
    if (result == kExecuteSymlink &&
        WideCharToMultiByte(CP_ACP, 0, wide_name, -1, remote_name, MAX_PATH, nullptr, nullptr) <= 0)
      return kExecuteError;
    return result;
  });
}

int WINAPI FsExecuteFileW(HWND main_window, WCHAR* remote_name, WCHAR* verb) {
  return guarded(kExecuteError, [&] { return execute_file(main_window, as_u16(remote_name), as_u16(verb)); });
}

BOOL WINAPI FsDisconnectW(WCHAR* disconnect_root) {
  return guarded(TRUE, [&] {
    HostConnection& h = host();
    // The exchange reads and clears the flag in one step, so of two calls racing each other only
    // one does the work; the other returns TRUE at once.
    if (h.connected.exchange(0) == 0) return TRUE;
    // Counted before the credentials are forgotten, since the log line below reports how many
    // there were.
    unsigned forgotten = count_remembered_passwords();
    // Everything is forgotten whichever root is named; `disconnect_root` serves only the log line.
    forget_all_credentials();
    forget_listed_records();
    log_line(u"Disconnect %ls: %u cached password(s) and the cached listings forgotten",
             disconnect_root ? as_u16(disconnect_root) : u"(null)", forgotten);
    if (h.log) {
      // Local arrays rather than literals, so the callback gets text it may write to.
      wchar_t forgot[] = L"All remembered passwords and cached listings forgotten";
      wchar_t disconnect[] = L"DISCONNECT \\";
      h.log(h.plugin_number, kLogDetails, forgot);
      h.log(h.plugin_number, kLogDisconnect, disconnect);
    }
    return TRUE;
  });
}

BOOL WINAPI FsDisconnect(char* disconnect_root) {
  wchar_t root[MAX_PATH];
  if (!disconnect_root || !ansi_to_wide(disconnect_root, root, MAX_PATH)) return TRUE;
  return FsDisconnectW(root);
}

void WINAPI FsGetDefRootName(char* name, int capacity) {
  if (!name || capacity <= 0) return;
  guarded(0, [&] {
    char16_t root_name[kNameCapacity];
    load_root_name(root_name, kNameCapacity);
    char converted[kAnsiRootNameBytes];
    size_t length = 0;
    // The length must stay below the capacity to leave room for the terminator: with a capacity of
    // 10, a length of 9 is taken and 10 is not.
    bool fits = root_name_to_ansi(root_name, converted, &length) && length < static_cast<size_t>(capacity);
    // A name that does not convert or fit gives way to the default one, and to an empty name if
    // that does not convert either. The default is not measured again; lstrcpynA cuts it to
    // capacity - 1 bytes and terminates it.
    if (!fits && !root_name_to_ansi(kDefaultRootName, converted, &length)) converted[0] = 0;
    lstrcpynA(name, converted, capacity);
    return 0;
  });
}

void WINAPI FsSetDefaultParams(DefaultParams*) {}

// A folder name that is null or does not convert is passed on as null instead of dropping the
// call, because copy_status still has to see each START and END.
void WINAPI FsStatusInfo(char* remote_dir, int start_end, int operation) {
  wchar_t wide[MAX_PATH];
  FsStatusInfoW(remote_dir && ansi_to_wide(remote_dir, wide, MAX_PATH) ? wide : nullptr, start_end, operation);
}

// copy_status throws nothing itself; the guard also delivers the held log lines here, at the start
// and end of an operation.
void WINAPI FsStatusInfoW(WCHAR* remote_dir, int start_end, int operation) {
  guarded(0, [&] {
    copy_status(remote_dir ? as_u16(remote_dir) : nullptr, start_end, operation);
    return 0;
  });
}

// Copies may run in the background, each with its own batch; the host asks the user.
int WINAPI FsGetBackgroundFlags() { return kBackgroundDownload | kBackgroundAskUser; }
int WINAPI FsContentGetSupportedField(int field, char* name, char* units, int capacity) {
  return content_supported_field(field, name, units, capacity);
}

int WINAPI FsContentGetValueW(WCHAR* path, int field, int unit, void* value, int capacity, int) {
  return guarded(kValueEmpty, [&] { return content_value(as_u16(path), field, unit, value, capacity, true); });
}

// Differs from the wide version in converting the path and in the final `false` given to
// content_value. A path that does not fit MAX_PATH units has an empty value.
int WINAPI FsContentGetValue(char* path, int field, int unit, void* value, int capacity, int) {
  return guarded(kValueEmpty, [&] {
    wchar_t wide_path[MAX_PATH];
    if (!path || !ansi_to_wide(path, wide_path, MAX_PATH)) return kValueEmpty;
    return content_value(as_u16(wide_path), field, unit, value, capacity, false);
  });
}

int WINAPI FsContentGetDefaultSortOrder(int field) { return content_default_sort_order(field); }

BOOL WINAPI FsContentGetDefaultViewW(WCHAR* contents, WCHAR* headers, WCHAR* widths, WCHAR* options, int capacity) {
  return content_default_view(as_u16(contents), as_u16(headers), as_u16(widths), as_u16(options), capacity);
}

BOOL WINAPI FsContentGetDefaultView(char* contents, char* headers, char* widths, char* options, int capacity) {
  return guarded(FALSE, [&]() -> BOOL {
    // Must come before the cast to size_t below, where a negative capacity would turn into a huge
    // one.
    if (capacity <= 0) return FALSE;
    std::u16string texts[4];
    // Each buffer gets as many units as the host's has bytes, so content_default_view works within
    // the host's own limit. Running out of memory here ends in FALSE through the guard.
    for (std::u16string& text : texts) text.assign(static_cast<size_t>(capacity), u'\0');
    if (!content_default_view(texts[0].data(), texts[1].data(), texts[2].data(), texts[3].data(), capacity))
      return FALSE;
    // One byte per ASCII unit means that a text which fitted its wide buffer fits the host's too,
    // terminator included.
    char* outs[] = {contents, headers, widths, options};
    for (size_t i = 0; i < 4; ++i)  // the texts are ASCII
      if (WideCharToMultiByte(CP_ACP, 0, as_wide(texts[i].c_str()), -1, outs[i], capacity, nullptr, nullptr) <= 0)
        return FALSE;
    return TRUE;
  });
}

}  // extern "C"

// On detach `reserved` is null when the library is freed and non-null when the process is ending.
// At process exit the other threads are already gone, so nothing may wait for them; the copies are
// ended only in the first case.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    host().module = instance;
    wchar_t module_path[1024];
    DWORD length = GetModuleFileNameW(instance, module_path, 1024);
    // A path that is too long is cut and reported with the full 1024, so the upper bound keeps a
    // cut path from becoming the plugin folder.
    if (length > 0 && length < 1023) set_plugin_folder_from_module_path(as_u16(module_path));
  } else if (reason == DLL_PROCESS_DETACH) {
    // Under the loader lock: waits for the password timer's callback, which
    // therefore never asks for the loader lock (see support/log.cpp).
    release_password_cache(reserved != nullptr);
    // Freed while a copy operation was open: its staging folder goes now (at process exit the
    // next load's sweep removes it).
    if (!reserved) end_all_copies();
  }
  return TRUE;
}
