#include "plugin/properties_dialog.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "config/config.h"
#include "plugin/apply_settings.h"
#include "plugin/go_to_folder.h"
#include "plugin/host.h"
#include "plugin/virtual_path.h"
#include "support/log.h"
#include "support/text.h"
#include "support/win_util.h"

namespace tarnwick {
namespace {

constexpr int kDialogId = 100;
constexpr int kPathEdit = 1001;
constexpr int kCopyButton = 1002;
constexpr int kGoButton = 1003;
constexpr int kStatusText = 1004;
// Per-monitor awareness, version 2: the dialog is laid out for the monitor it is on.
const DPI_AWARENESS_CONTEXT kPerMonitorAwareV2 = reinterpret_cast<DPI_AWARENESS_CONTEXT>(-4);

struct DialogData {
  char16_t title[kNameCapacity];
  char16_t path[kNameCapacity + 1];  // inside the plug-in, as shown and copied
  HWND host_window;
  GoToFolderRequest request;  // empty when no request can be made
};

constexpr char16_t kTypeCdHint[] =
    u"Type cd and this path in its command line while it shows a folder of the plug-in.";

[[nodiscard]] bool has_control_character(std::u16string_view text) {
  return std::any_of(text.begin(), text.end(), [](char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); });
}

// Why no request can be made (what the dialog says), or null.
const char16_t* go_unavailable_reason(const DialogData& data) {
  if (has_control_character(data.path))
    return u"This path holds a control character: a request to go there cannot carry it.";
  if (!data.host_window) return u"The file manager gave no window to ask to go there.";
  if (data.request.length == 0) return u"The path could not be put into a request to go there.";
  return nullptr;
}

// "&Go to folder" cannot be used (any more): the dialog says why and how else
// to get there, and "&Copy to clipboard" becomes the default.
void disable_go(HWND dialog, const char16_t* why, bool with_hint) {
  char16_t text[kMessageCapacity];
  format_to(text, kMessageCapacity, u"%ls%ls%ls", why, with_hint ? u" " : u"", with_hint ? kTypeCdHint : u"");
  SetDlgItemTextW(dialog, kStatusText, as_wide(text));
  HWND go = GetDlgItem(dialog, kGoButton);
  EnableWindow(go, FALSE);
  SendMessageW(go, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
  SendMessageW(dialog, DM_SETDEFID, kCopyButton, 0);
  SetFocus(GetDlgItem(dialog, kCopyButton));
}

// The clipboard, open for as long as this lives.
class OpenClipboardScope {
 public:
  explicit OpenClipboardScope(HWND owner) : open_(OpenClipboard(owner) != FALSE) {}
  ~OpenClipboardScope() {
    if (open_) CloseClipboard();
  }
  OpenClipboardScope(const OpenClipboardScope&) = delete;
  OpenClipboardScope& operator=(const OpenClipboardScope&) = delete;
  explicit operator bool() const { return open_; }

 private:
  bool open_;
};

[[nodiscard]] bool copy_to_clipboard(HWND dialog, const char16_t* text) {
  size_t bytes = (u16_length(text) + 1) * sizeof(char16_t);
  UniqueGlobal block(GlobalAlloc(GMEM_MOVEABLE, bytes));
  if (!block) return false;
  void* target = GlobalLock(block.get());
  if (!target) return false;
  std::memcpy(target, text, bytes);
  GlobalUnlock(block.get());
  OpenClipboardScope clipboard(dialog);
  if (!clipboard || !EmptyClipboard() || !SetClipboardData(CF_UNICODETEXT, block.get())) return false;
  block.release();  // the clipboard owns the block now
  return true;
}

INT_PTR CALLBACK versions_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG: {
      auto* data = reinterpret_cast<DialogData*>(lparam);
      SetWindowLongPtrW(dialog, DWLP_USER, lparam);
      SetWindowTextW(dialog, as_wide(data->title));
      SetDlgItemTextW(dialog, kPathEdit, as_wide(data->path));
      if (const char16_t* why = go_unavailable_reason(*data))
        disable_go(dialog, why, !has_control_character(data->path));
      else
        SetFocus(GetDlgItem(dialog, kGoButton));
      return FALSE;
    }
    case WM_COMMAND: {
      int id = LOWORD(wparam);
      if (id == IDOK || id == IDCANCEL) {
        EndDialog(dialog, id);
        return TRUE;
      }
      if (id == kGoButton) {
        auto* data = reinterpret_cast<DialogData*>(GetWindowLongPtrW(dialog, DWLP_USER));
        if (go_unavailable_reason(*data)) return TRUE;  // a press that raced the disabling
        // Sent at once, while the dialog is still open, so that its answer can be shown.
        if (ask_host_to_go(data->host_window, data->request))
          EndDialog(dialog, kGoButton);
        else
          disable_go(dialog, u"The file manager did not take the request to go there.", true);
        return TRUE;
      }
      if (id == kCopyButton) {
        auto* data = reinterpret_cast<DialogData*>(GetWindowLongPtrW(dialog, DWLP_USER));
        if (copy_to_clipboard(dialog, data->path)) {
          EndDialog(dialog, kCopyButton);
        } else {
          log_line(u"The clipboard could not be set");
          MessageBeep(MB_ICONWARNING);
        }
        return TRUE;
      }
      return FALSE;
    }
    default: return FALSE;
  }
}

// RootName when the ANSI code page holds it without loss, else the default.
void versions_root_name(char16_t* out) {
  load_root_name(out, kNameCapacity);
  char converted[kAnsiRootNameBytes];
  if (!root_name_to_ansi(out, converted, nullptr)) copy_truncated(out, kNameCapacity, kDefaultRootName);
}

}  // namespace

int show_versions_dialog(HWND main_window, const char16_t* remote_name) {
  auto data = std::make_unique<DialogData>();
  char16_t root[kNameCapacity];
  versions_root_name(root);
  char16_t host_path[kVersionsPathUnits];
  std::u16string_view remote(remote_name);
  if (!make_versions_folder_path(root, remote_name, host_path) || remote.size() + 2 > std::size(data->path)) {
    log_line(u"Properties of %ls: the path of the folder of its versions is too long", remote_name);
    return 1;
  }
  // Shown as the path inside the plug-in: every file manager names the
  // plug-in's own folder differently, and cd in its command line takes this.
  *std::copy(remote.begin(), remote.end(), data->path) = u'\\';
  std::u16string title = u"Versions of " + std::u16string(last_component(remote_name));
  copy_truncated(data->title, kNameCapacity, title);
  log_line(u"Properties of %ls: the folder of its versions named", remote_name);
  data->host_window = main_window ? GetAncestor(main_window, GA_ROOT) : nullptr;
  // A control character would end the request early (CR ends its path); when
  // the path does not fit, the request stays empty and the dialog says so.
  if (!has_control_character(data->path) && !make_go_to_folder_request(host_path, data->request))
    data->request.length = 0;
  if (const char16_t* why = go_unavailable_reason(*data)) log_line(u"Go to folder is not offered: %ls", why);

  using SetAwareness = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
  auto set_awareness = reinterpret_cast<SetAwareness>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetThreadDpiAwarenessContext")));
  DPI_AWARENESS_CONTEXT previous = set_awareness ? set_awareness(kPerMonitorAwareV2) : nullptr;
  INT_PTR result = DialogBoxParamW(host().module, MAKEINTRESOURCEW(kDialogId), main_window, versions_dialog_proc,
                                   reinterpret_cast<LPARAM>(data.get()));
  DWORD error = GetLastError();
  if (set_awareness && previous) set_awareness(previous);

  if (result == kCopyButton)
    log_line(u"The folder of the versions copied to the clipboard");
  else if (result <= 0)
    log_line(u"The folder of the versions could not be shown (error %lu)", static_cast<unsigned long>(error));
  return 0;
}

}  // namespace tarnwick
