// The versions dialog of a file: the path of the folder of its versions, to
// copy or to ask the host to go to.
#pragma once
#include <windows.h>

namespace tarnwick {

// 0, or 1 when the versions folder's path is too long.
int show_versions_dialog(HWND main_window, const char16_t* remote_name);

}  // namespace tarnwick
