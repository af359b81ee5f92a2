// The commands of the test host. The first group is the fixed interface other
// tools rely on; the second group (repeat, script, ...) serves the end-to-end
// tests and the demo.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "plugin_library.h"
#include "ui.h"

namespace wfx_host {

struct Host {
  std::wstring plugin_path;
  PluginLibrary plugin;
  long long remote_size = -1;  // --remote-size: the size handed to FsGetFileW without looking it up
  bool no_remote_info = false;  // --no-remote-info: FsGetFileW gets no remote information at all
  HWND main_window = nullptr;  // --main-window: handed to FsExecuteFileW
  DialogAction dialog_action;  // --dialog: what happens to a dialog the plug-in shows
};

using Arguments = std::vector<std::wstring>;

// Runs one command (args[0] is its name). Prints its results on standard
// output; returns false after printing "error N" (or a failed result).
[[nodiscard]] bool run_command(Host& host, const Arguments& args);

// Runs the command on `thread_count` threads that start together; each
// thread's result lines are written as one block, in thread order.
[[nodiscard]] bool run_on_threads(Host& host, const Arguments& command, long long thread_count);

// Splits one script line into arguments: separated by spaces or tabs; an
// argument in double quotes may hold spaces, and "" inside quotes is one quote.
Arguments split_script_line(const std::wstring& line);

}  // namespace wfx_host
