// Commands on entries (the host's FsExecuteFileW).
#pragma once
#include <windows.h>

namespace tarnwick {

int execute_file(HWND main_window, char16_t* remote_name, const char16_t* verb);
// Kills a pending request to the host to go to a folder (library unload).
void stop_versions_dialog_timer();

}  // namespace tarnwick
