// "properties" at or below a snapshot folder: the snapshot information, the
// information of one version, or the versions dialog of a file.
#pragma once
#include <windows.h>

#include <cstddef>

namespace tarnwick {

// The properties command of FsExecuteFileW: 0, or 1 on an error shown to the user.
int show_properties(HWND main_window, const char16_t* remote_name);
inline constexpr size_t kVersionsPathUnits = 1292;
// The path of the versions folder of `remote_name` in the notation of the
// request to go to a folder: three backslashes, the root name, the remote
// name and a backslash; false when it does not fit (terminator included).
[[nodiscard]] bool make_versions_folder_path(const char16_t* root_name, const char16_t* remote_name,
                                             char16_t (&out)[kVersionsPathUnits]);
// The versions dialog for a file: 0, or 1 when its versions folder's path is too long.
int show_versions_dialog(HWND main_window, const char16_t* remote_name);

}  // namespace tarnwick
