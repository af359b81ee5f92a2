// Stand-ins for what the file manager's user interface gives a plug-in: a main
// window that receives the plug-in's requests to go to a folder (WM_COPYDATA),
// and a watcher that reports the plug-in's dialogs and answers them, so that a
// command that opens a dialog never hangs a test.
#pragma once
#include <windows.h>

#include <string>

namespace wfx_host {

struct DialogAction {
  enum Kind { kPress, kKeep } kind = kPress;
  int control_id = IDCANCEL;  // the button "pressed" once the dialog is visible
};

// Parses "close", "keep" or "press:ID".
[[nodiscard]] bool parse_dialog_action(const std::wstring& text, DialogAction& action);

// A hidden top-level window of the calling thread; every WM_COPYDATA it gets is
// printed as "copydata <dwData in hex> <bytes>" (NUL, CR, LF escaped).
HWND create_main_window();

// Dispatches the calling thread's messages for a while, so that the plug-in's
// thread timers (the postponed go request) fire after a command returned.
void pump_messages(DWORD milliseconds);

// While alive, a thread reports every visible dialog of this process once
// ("dialog <title>", then "dialog-control <id> <class> <text> [flags]") and
// applies the action to it.
class DialogWatcher {
 public:
  explicit DialogWatcher(DialogAction action);
  ~DialogWatcher();
  DialogWatcher(const DialogWatcher&) = delete;
  DialogWatcher& operator=(const DialogWatcher&) = delete;

 private:
  static DWORD WINAPI run(void* self);
  DialogAction action_;
  HANDLE stop_ = nullptr;
  HANDLE thread_ = nullptr;
};

// The clipboard's Unicode text, or false when there is none.
[[nodiscard]] bool read_clipboard(std::wstring& text);

}  // namespace wfx_host
