// Commands on entries (the host's FsExecuteFileW).
#pragma once
#include <windows.h>

namespace tarnwick {

int execute_file(HWND main_window, char16_t* remote_name, const char16_t* verb);

}  // namespace tarnwick
