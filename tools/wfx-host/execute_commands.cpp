// exec, cmdline and clipboard: FsExecuteFileW as a file manager calls it for
// properties (the plug-in's dialog) and for a line typed in its command line,
// and the clipboard text the dialog may leave.
#include "callbacks.h"
#include "command_helpers.h"
#include "command_list.h"
#include "output.h"
#include "ui.h"

namespace wfx_host {

bool command_exec(Host& host, const Arguments& args) {
  if (args.size() != 3) return usage_error("usage: exec PATH VERB");
  std::vector<wchar_t> remote = buffer_of(args[1], MAX_PATH);
  std::vector<wchar_t> verb = buffer_of(args[2]);
  start_cancel_clock();
  int result;
  {
    DialogWatcher watcher(host.dialog_action);
    result = host.plugin.FsExecuteFileW(host.main_window, remote.data(), verb.data());
  }
  print_line("result " + std::to_string(result));
  print_line("remote " + to_utf8(text_in(remote)));
  return result != tarnwick::kExecuteError;
}

// What a file manager does with a line typed in its command line while it
// shows a folder of the plug-in: FsExecuteFileW with that folder and the verb
// "quote LINE"; when the plug-in writes back a path (-2) the file manager goes
// there, so it is listed.
bool command_cmdline(Host& host, const Arguments& args) {
  if (args.size() != 3) return usage_error("usage: cmdline FOLDER LINE");
  std::vector<wchar_t> remote = buffer_of(args[1], MAX_PATH);
  std::vector<wchar_t> verb = buffer_of(L"quote " + args[2]);
  int result = host.plugin.FsExecuteFileW(host.main_window, remote.data(), verb.data());
  print_line("result " + std::to_string(result));
  if (result != tarnwick::kExecuteSymlink) return result != tarnwick::kExecuteError;
  std::wstring target = text_in(remote);
  print_line("path " + to_utf8(target));
  return command_ls(host, {L"ls", target});
}

bool command_clipboard(Host&, const Arguments& args) {
  if (args.size() != 1) return usage_error("usage: clipboard");
  std::wstring text;
  if (!read_clipboard(text)) return fail(GetLastError() ? GetLastError() : ERROR_NOT_FOUND);
  print_line("clipboard " + one_line(text));
  return true;
}

}  // namespace wfx_host
