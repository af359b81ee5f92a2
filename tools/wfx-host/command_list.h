// Every command of the host, by the file that holds it; commands.cpp gives
// them their names. Each prints its results on standard output and returns
// false after printing "error N" (or a failed result).
#pragma once
#include "commands.h"

namespace wfx_host {

using Command = bool (*)(Host&, const Arguments&);

// browse_commands.cpp: what a file manager shows.
bool command_ls(Host& host, const Arguments& args);
bool command_tree(Host& host, const Arguments& args);
bool command_defroot(Host& host, const Arguments& args);

// copy_commands.cpp: copying a file out, and checking the copy.
bool command_get(Host& host, const Arguments& args);
bool command_compare(Host& host, const Arguments& args);

// folder_copy_commands.cpp: a folder copied as the file manager copies it.
bool command_copy_folder(Host& host, const Arguments& args);

// execute_commands.cpp: FsExecuteFileW (properties and its dialog, the command line) and the clipboard.
bool command_exec(Host& host, const Arguments& args);
bool command_cmdline(Host& host, const Arguments& args);
bool command_clipboard(Host& host, const Arguments& args);

// session_commands.cpp: the plug-in's life in the host: disconnect, init, reload, unload.
bool command_disconnect(Host& host, const Arguments& args);
bool command_init(Host& host, const Arguments& args);
bool command_reload(Host& host, const Arguments& args);
bool command_load_twice(Host& host, const Arguments& args);
bool command_unload_wait(Host& host, const Arguments& args);

// script_commands.cpp: running commands: scripts, repeats, threads, timing.
bool command_script(Host& host, const Arguments& args);
bool command_echo(Host& host, const Arguments& args);
bool command_sleep(Host& host, const Arguments& args);
bool command_repeat(Host& host, const Arguments& args);
bool command_repeat_for(Host& host, const Arguments& args);
bool command_threads(Host& host, const Arguments& args);
bool command_parallel(Host& host, const Arguments& args);
bool command_time(Host& host, const Arguments& args);

// content_commands.cpp: the columns a file manager shows (the content exports).
bool command_fields(Host& host, const Arguments& args);
bool command_columns(Host& host, const Arguments& args);
// The default columns of every entry of `folder`: the rows, and the time in
// ms of the value calls alone (the listing before them is not counted).
bool read_columns(Host& host, const std::wstring& folder, double* value_ms, size_t* values);

// probe_commands.cpp: what the tests wait for and look at: the log, restic's processes, progress, resources.
bool command_wait_log(Host& host, const Arguments& args);
bool command_wait_processes(Host& host, const Arguments& args);
bool command_wait_progress(Host& host, const Arguments& args);
bool command_processes(Host& host, const Arguments& args);
bool command_stats(Host& host, const Arguments& args);

}  // namespace wfx_host
