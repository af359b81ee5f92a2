// "properties" at or below a snapshot folder: the snapshot information, the
// information of one version, or the versions dialog of a file.
#pragma once
#include <windows.h>

namespace tarnwick {

// The properties command of FsExecuteFileW: 0, or 1 on an error shown to the user.
int show_properties(HWND main_window, const char16_t* remote_name);

}  // namespace tarnwick
