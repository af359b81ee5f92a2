// Stand-ins for what the file manager's user interface gives a plug-in: a main
// window that receives the plug-in's requests to go to a folder (WM_COPYDATA),
// and a watcher that reports the plug-in's dialogs and answers them, so that a
// command that opens a dialog never hangs a test.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "handles.h"

namespace wfx_host {

struct DialogAction {
  enum Kind { kPress, kKeep } kind = kPress;
  std::vector<int> control_ids{IDCANCEL};  // the buttons "pressed" in turn once the dialog is visible
};

// Parses "close", "keep" or "press:ID[,ID...]".
[[nodiscard]] bool parse_dialog_action(const std::wstring& text, DialogAction& action);

// A hidden top-level window of the calling thread; every WM_COPYDATA it gets is
// printed as "copydata <dwData in hex> <bytes>" (NUL, CR, LF escaped) and
// answered TRUE. Unless it takes go requests: then it is printed as
// "copydata-refused ..." and gets the default answer 0, as from a file manager
// that has no handler for it.
HWND create_main_window(bool takes_go_requests);


// While alive, a thread reports every visible dialog of this process once
// ("dialog <title>", then "dialog-control <id> <class> <text> [flags]") and
// applies the action to it. Each press but the last is waited for and
// followed by "dialog-pressed <id>" and the controls again.
class DialogWatcher {
 public:
  explicit DialogWatcher(DialogAction action);
  ~DialogWatcher();
  DialogWatcher(const DialogWatcher&) = delete;
  DialogWatcher& operator=(const DialogWatcher&) = delete;

 private:
  static DWORD WINAPI run(void* self);
  DialogAction action_;
  Handle stop_;
  Handle thread_;
};

// The clipboard's Unicode text, or false when there is none.
[[nodiscard]] bool read_clipboard(std::wstring& text);

}  // namespace wfx_host
