/*
 * Two window procedures print WM_COPYDATA requests, and a watcher thread polls for new dialogs,
 * prints their controls and presses the buttons it was given. The watcher's constructor starts the
 * thread; each round enumerates the top-level windows, takes at most one unseen dialog, reports it
 * and then answers it. The destructor signals an event and joins the thread, so the watcher
 * outlives its use there. Clipboard text is read separately, through two scope guards.
 */
#include "ui.h"

#include <set>

#include "output.h"

namespace wfx_host {

namespace {

const wchar_t kMainWindowClass[] = L"WfxHostMainWindow";
const wchar_t kPlainMainWindowClass[] = L"WfxHostPlainMainWindow";

// Goes by size, not by a terminator, so bytes after an embedded NUL are kept and the result stays
// on one line: the bytes a, NUL, LF become the five characters a\0\n.
std::string escaped_bytes(const char* data, size_t size) {
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    char c = data[i];
    if (c == '\0') {
      out += "\\0";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Prints at once because the sender's data is valid only while the message is being handled.
void print_copydata(const char* kind, LPARAM lparam) {
  const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
  char head[48];
  std::snprintf(head, sizeof head, "%s %llx ", kind, static_cast<unsigned long long>(data->dwData));
  print_diagnostic(head + escaped_bytes(static_cast<const char*>(data->lpData), data->cbData));
}

LRESULT CALLBACK main_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COPYDATA) {
    print_copydata("copydata", lparam);
    return TRUE;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// Like a file manager without a handler for the request: the default answer (0).
LRESULT CALLBACK plain_main_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COPYDATA) print_copydata("copydata-refused", lparam);
  return DefWindowProcW(window, message, wparam, lparam);
}

std::wstring window_text(HWND window) {
  // The stored text, read without sending the busy dialog thread a message.
  wchar_t text[4096];
  int length = InternalGetWindowText(window, text, sizeof text / sizeof text[0]);
  return std::wstring(text, length > 0 ? static_cast<size_t>(length) : 0);
}

void report_dialog(HWND dialog) {
  print_diagnostic("dialog " + one_line(window_text(dialog)));
  GUITHREADINFO gui{};
  gui.cbSize = sizeof gui;
  // Focus belongs to the dialog's own thread, so it is asked of that thread; if the query fails,
  // no control is marked.
  HWND focus = GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &gui) ? gui.hwndFocus : nullptr;
  for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    wchar_t class_name[64] = L"";
    GetClassNameW(child, class_name, 64);
    LONG style = GetWindowLongW(child, GWL_STYLE);
    std::string flags;
    if (!IsWindowEnabled(child)) flags += " [disabled]";
    // The low four style bits hold the button type; check boxes and group boxes share the Button
    // class and must not count as default.
    if (lstrcmpiW(class_name, L"Button") == 0 && (style & 0x0F) == BS_DEFPUSHBUTTON) flags += " [default]";
    if (child == focus) flags += " [focus]";
    // The cast to short shows an id of 65535, usual for static text, as -1.
    print_diagnostic("dialog-control " + std::to_string(static_cast<int>(static_cast<short>(GetDlgCtrlID(child)))) +
                     " " + to_utf8(class_name) + " " + one_line(window_text(child)) + flags);
  }
}

// The clipboard, open while this lives.
class OpenedClipboard {
 public:
  OpenedClipboard() : open_(OpenClipboard(nullptr) != FALSE) {}
  ~OpenedClipboard() {
    if (open_) CloseClipboard();
  }
  OpenedClipboard(const OpenedClipboard&) = delete;
  OpenedClipboard& operator=(const OpenedClipboard&) = delete;
  explicit operator bool() const { return open_; }

 private:
  bool open_;
};

// Global memory, locked while this lives (get() is null when it cannot be).
class LockedMemory {
 public:
  explicit LockedMemory(HGLOBAL memory) : memory_(memory), data_(GlobalLock(memory)) {}
  ~LockedMemory() {
    if (data_) GlobalUnlock(memory_);
  }
  LockedMemory(const LockedMemory&) = delete;
  LockedMemory& operator=(const LockedMemory&) = delete;
  void* get() const { return data_; }

 private:
  HGLOBAL memory_;
  void* data_;
};

struct Search {
  DWORD process;
  std::set<HWND>* seen;
  HWND found;
};

// Returning FALSE ends the enumeration at the first match; other new dialogs wait for later
// rounds. #32770 is the system's dialog class.
BOOL CALLBACK find_new_dialog(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<Search*>(context);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process != search->process || !IsWindowVisible(window) || search->seen->count(window)) return TRUE;
  wchar_t class_name[16] = L"";
  GetClassNameW(window, class_name, 16);
  if (lstrcmpW(class_name, L"#32770") != 0) return TRUE;
  search->found = window;
  return FALSE;
}

}  // namespace

// On failure the action is left untouched. "press:1,2" gives the ids 1 and 2; "press:" and
// "press:1," fail on the empty id.
bool parse_dialog_action(const std::wstring& text, DialogAction& action) {
  if (text == L"close") {
    action = {DialogAction::kPress, {IDCANCEL}};
    return true;
  }
  if (text == L"keep") {
    action = {DialogAction::kKeep, {}};
    return true;
  }
  if (text.rfind(L"press:", 0) != 0) return false;
  std::vector<int> ids;
  size_t start = 6;
  while (true) {
    size_t end = text.find(L',', start);
    std::wstring id = text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    // Six digits at most keep the value below 1000000, so the int cannot overflow.
    if (id.empty() || id.size() > 6) return false;
    int value = 0;
    for (wchar_t c : id) {
      if (c < L'0' || c > L'9') return false;
      value = value * 10 + (c - L'0');
    }
    ids.push_back(value);
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  action = {DialogAction::kPress, ids};
  return true;
}

// The procedure belongs to the window class, hence two class names. A repeated registration fails,
// but the class already registered still serves.
HWND create_main_window(bool takes_go_requests) {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = takes_go_requests ? main_window_procedure : plain_main_window_procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = takes_go_requests ? kMainWindowClass : kPlainMainWindowClass;
  RegisterClassW(&window_class);
  return CreateWindowExW(0, window_class.lpszClassName, L"wfx-host", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 400,
                         300, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

DialogWatcher::DialogWatcher(DialogAction action)
    : action_(action), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  // Started last, since run() uses the action and the stop event at once.
  if (stop_) thread_.reset(CreateThread(nullptr, 0, run, this, 0, nullptr));
}

DialogWatcher::~DialogWatcher() {
  if (!thread_) return;
  SetEvent(stop_.get());
  // The thread reads this object's members, so they must not go before it ends.
  WaitForSingleObject(thread_.get(), INFINITE);
}

DWORD WINAPI DialogWatcher::run(void* self) {
  auto* watcher = static_cast<DialogWatcher*>(self);
  std::set<HWND> seen;
  // The wait both paces the polling and ends the loop as soon as stop is signalled.
  while (WaitForSingleObject(watcher->stop_.get(), 50) == WAIT_TIMEOUT) {
    Search search{GetCurrentProcessId(), &seen, nullptr};
    EnumWindows(find_new_dialog, reinterpret_cast<LPARAM>(&search));
    if (!search.found) continue;
    seen.insert(search.found);
    report_dialog(search.found);
    if (watcher->action_.kind == DialogAction::kKeep) continue;
    const std::vector<int>& ids = watcher->action_.control_ids;
    for (size_t i = 0; i < ids.size(); ++i) {
      int id = ids[i];
      print_diagnostic("dialog-press " + std::to_string(id));
      WPARAM command = MAKEWPARAM(id, BN_CLICKED);
      // Null when the dialog has no such control; the command is sent all the same.
      LPARAM button = reinterpret_cast<LPARAM>(GetDlgItem(search.found, id));
      if (i + 1 == ids.size()) {
        // Posted, not sent: a handler that opens another dialog would otherwise block this thread,
        // which has to answer that one too.
        PostMessageW(search.found, WM_COMMAND, command, button);
      } else {
        SendMessageW(search.found, WM_COMMAND, command, button);
        print_diagnostic("dialog-pressed " + std::to_string(id));
        report_dialog(search.found);
      }
    }
  }
  return 0;
}

bool read_clipboard(std::wstring& text) {
  OpenedClipboard clipboard;
  if (!clipboard) return false;
  HANDLE data = GetClipboardData(CF_UNICODETEXT);
  if (!data) return false;
  // Declared after the clipboard guard, so it unlocks before the clipboard closes. The clipboard
  // owns the handle, so it is not freed here.
  LockedMemory memory(data);
  if (!memory.get()) return false;
  text = static_cast<const wchar_t*>(memory.get());
  return true;
}

}  // namespace wfx_host
