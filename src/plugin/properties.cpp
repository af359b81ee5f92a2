#include "plugin/properties.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "config/config.h"
#include "credentials/credentials.h"
#include "plugin/apply_settings.h"
#include "plugin/error_report.h"
#include "plugin/host.h"
#include "plugin/listing.h"
#include "plugin/resolve.h"
#include "plugin/restic_gate.h"
#include "plugin/versions_folder.h"
#include "plugin/virtual_path.h"
#include "snapshots/listing_cache.h"
#include "snapshots/paths_in_snapshot.h"
#include "snapshots/snapshot_info.h"
#include "support/log.h"
#include "support/text.h"
#include "support/win_util.h"

namespace tarnwick {
namespace {

struct PropertiesRequest {
  const char16_t* path;
  std::string text;  // UTF-8; empty: nothing to show
  bool show_versions = false;
};

void describe_cached_snapshot(const OperationContext& context, const char* snapshot_id, std::string* text) {
  uint64_t age_ms;
  CacheRead<SnapshotList> list = get_cached_list(*context.repository, context.settings->SnapshotTimeFormat, &age_ms);
  if (!list) return;
  UniqueText description = describe_snapshot(list.get(), snapshot_id);
  list.reset();
  if (description) *text = description.get();
}

std::u16string_view last_component(std::u16string_view path) {
  size_t separator = path.find_last_of(u'\\');
  return separator == std::u16string_view::npos ? path : path.substr(separator + 1);
}

// The text of the version named `name` in the versions folder of `parent`.
ResticStatus describe_version_entry(const OperationContext& context, const VersionList& list, size_t index,
                                    const std::u16string& parent, std::string* text) {
  std::u16string_view file = last_component(parent);
  std::string file_name;
  if (!file.empty() && file.size() <= 259) file_name = to_utf8(file).value_or("");
  return describe_version(context, list, index, file_name.c_str(), text) ? ResticStatus::ok
                                                                          : ResticStatus::out_of_memory;
}

ResticStatus properties_operation(const OperationContext& context, void* state) {
  auto& request = *static_cast<PropertiesRequest*>(state);
  PathResolution resolution;
  ResticStatus status = resolve_repository_path(context, request.path, false, &resolution);
  if (status != ResticStatus::ok || resolution.kind != ResolutionKind::snapshot) return status;
  const char* snapshot_id = resolution.snapshot_id;
  const std::u16string& inside = resolution.snapshot_path;
  if (inside.find_first_not_of(u'\\') == std::u16string::npos || resolution.unc_kind == UncKind::server_list) {
    describe_cached_snapshot(context, snapshot_id, &request.text);
    return ResticStatus::ok;
  }

  PathKind kind = PathKind::missing;
  SplitPath split;
  if (split_parent(inside, &split)) {
    VersionList versions;
    size_t index = 0;
    status = lookup_version_entry(context, snapshot_id, split.parent.c_str(), split.name.c_str(), false, &versions,
                                  &index);
    if (status == ResticStatus::ok) return describe_version_entry(context, versions, index, split.parent, &request.text);
    if (status != ResticStatus::path_not_found) return status;

    status = probe_path(context, snapshot_id, inside.c_str(), &kind);
    if (status != ResticStatus::ok) return status;
    if (kind == PathKind::missing) {
      PathKind parent_kind;
      status = probe_path(context, snapshot_id, split.parent.c_str(), &parent_kind);
      if (status != ResticStatus::ok) return status;
      if (parent_kind == PathKind::file) {
        status = lookup_version_entry(context, snapshot_id, split.parent.c_str(), split.name.c_str(), true, &versions,
                                      &index);
        if (status == ResticStatus::ok)
          return describe_version_entry(context, versions, index, split.parent, &request.text);
        if (status != ResticStatus::path_not_found) return status;
      }
    }
  } else {
    status = probe_path(context, snapshot_id, inside.c_str(), &kind);
    if (status != ResticStatus::ok) return status;
  }
  if (kind == PathKind::folder) describe_cached_snapshot(context, snapshot_id, &request.text);
  if (kind == PathKind::file) request.show_versions = true;
  return ResticStatus::ok;
}

// The dialog, its data and the request to the host to go to a folder.
constexpr int kDialogId = 100;
constexpr int kPathEdit = 1001;
constexpr int kCopyButton = 1002;
constexpr int kGoButton = 1003;
constexpr int kStatusText = 1004;
constexpr size_t kGoPathBytes = 3885;

struct DialogData {
  char16_t title[kNameCapacity];
  char16_t path[kNameCapacity + 1];  // inside the plug-in, as shown and copied
  HWND host_window;
  // The go request: a byte order mark, the host's path of the folder in
  // UTF-8, then CR NUL 'S' NUL. Empty when no request can be made.
  unsigned char request[3 + kGoPathBytes + 4];
  DWORD request_length;
};

constexpr char16_t kTypeCdHint[] =
    u"Type cd and this path in its command line while it shows a folder of the plug-in.";

bool has_control_character(std::u16string_view text) {
  return std::any_of(text.begin(), text.end(), [](char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); });
}

// Why no request can be made (what the dialog says), or null.
const char16_t* go_unavailable_reason(const DialogData& data) {
  if (has_control_character(data.path))
    return u"This path holds a control character: a request to go there cannot carry it.";
  if (!data.host_window) return u"The file manager gave no window to ask to go there.";
  if (data.request_length == 0) return u"The path could not be put into a request to go there.";
  return nullptr;
}

// Sends the request at once, while the dialog is still open, so that its
// answer can be shown: true when the host window took it.
bool ask_host_to_go(const DialogData& data) {
  COPYDATASTRUCT copy{0x4443, data.request_length, const_cast<unsigned char*>(data.request)};
  DWORD_PTR answer = 0;
  if (!SendMessageTimeoutW(data.host_window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy), SMTO_ABORTIFHUNG,
                           5000, &answer)) {
    log_line(u"The file manager was not reached with the request to go to the folder of the versions (error %lu)",
             static_cast<unsigned long>(GetLastError()));
    return false;
  }
  if (answer == 0) {
    log_line(u"The file manager did not take the request to go to the folder of the versions");
    return false;
  }
  log_line(u"The file manager took the request to go to the folder of the versions");
  return true;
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

bool copy_to_clipboard(HWND dialog, const char16_t* text) {
  size_t bytes = (u16_length(text) + 1) * sizeof(char16_t);
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!block) return false;
  if (void* target = GlobalLock(block)) {
    std::memcpy(target, text, bytes);
    GlobalUnlock(block);
    if (OpenClipboard(dialog)) {
      if (EmptyClipboard() && SetClipboardData(CF_UNICODETEXT, block)) {
        CloseClipboard();
        return true;  // the clipboard owns the block now
      }
      CloseClipboard();
    }
  }
  GlobalFree(block);
  return false;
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
        if (ask_host_to_go(*data))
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

// RootName when the ANSI code page holds it without loss, else "Tarnwick".
void versions_root_name(char16_t* out) {
  load_root_name(out, kNameCapacity);
  char converted[kAnsiRootNameBytes];
  if (!root_name_to_ansi(out, converted, nullptr)) copy_truncated(out, kNameCapacity, u"Tarnwick");
}

}  // namespace

bool make_versions_folder_path(const char16_t* root_name, const char16_t* remote_name,
                               char16_t (&out)[kVersionsPathUnits]) {
  std::u16string_view root(root_name), remote(remote_name);
  if (3 + root.size() + remote.size() + 1 >= kVersionsPathUnits) return false;
  char16_t* end = std::fill_n(out, 3, u'\\');
  end += root.copy(end, root.size());
  end += remote.copy(end, remote.size());
  *end++ = u'\\';
  *end = 0;
  return true;
}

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
  // A control character would end the request early (CR ends its path).
  if (!has_control_character(data->path)) {
    char* utf8 = reinterpret_cast<char*>(data->request + 3);
    int converted = WideCharToMultiByte(CP_UTF8, 0, as_wide(host_path), -1, utf8, kGoPathBytes, nullptr, nullptr);
    if (converted > 1) {
      DWORD path_bytes = static_cast<DWORD>(converted - 1);
      std::memcpy(data->request, "\xEF\xBB\xBF", 3);
      std::memcpy(data->request + 3 + path_bytes, "\x0D\x00\x53\x00", 4);
      data->request_length = path_bytes + 7;
    }
  }
  if (const char16_t* why = go_unavailable_reason(*data)) log_line(u"Go to folder is not offered: %ls", why);

  using SetAwareness = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
  auto set_awareness = reinterpret_cast<SetAwareness>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetThreadDpiAwarenessContext")));
  DPI_AWARENESS_CONTEXT previous = set_awareness ? set_awareness(reinterpret_cast<DPI_AWARENESS_CONTEXT>(-4)) : nullptr;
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

int show_properties(HWND main_window, const char16_t* remote_name) {
  VirtualPath path;
  if (!parse_virtual_path(remote_name, &path) || path.kind != VirtualPath::repository || is_reserved_alias(path.alias))
    return 0;
  // Only at or below a snapshot folder: hosts/tags with three components,
  // ids/snapshots with two.
  std::u16string_view rest(path.rest);
  size_t components = 0;
  std::u16string_view first;
  for (size_t i = 0; i < rest.size();) {
    while (i < rest.size() && rest[i] == u'\\') ++i;
    if (i >= rest.size()) break;
    size_t end = rest.find(u'\\', i);
    if (end == std::u16string_view::npos) end = rest.size();
    if (components++ == 0) first = rest.substr(i, end - i);
    i = end;
  }
  if (first.size() >= 16) return 0;
  bool by_group = iequals(first, u"hosts") || iequals(first, u"tags");
  bool by_snapshot = iequals(first, u"ids") || iequals(first, u"snapshots");
  if (!((by_group && components >= 3) || (by_snapshot && components >= 2))) return 0;

  Settings settings;
  if (!apply_settings(settings)) return 0;
  const Repository* repository = find_repository(settings, path.alias);
  if (!repository) return 0;
  HostRunControl run(remote_name, *repository);
  switch (check_restic_ready(settings, *repository, run.control.cancel_poll, run.control.cancel_context)) {
    case ResticCheck::ready: break;
    case ResticCheck::cancelled: return 0;
    case ResticCheck::refused: return 1;
  }
  PropertiesRequest request{};
  request.path = path.rest;
  char16_t message[kMessageCapacity] = {};
  ResticStatus status = with_repository_credentials(settings, *repository, run.control, properties_operation,
                                                    &request, message, kMessageCapacity);
  if (status == ResticStatus::cancelled) return 0;
  if (status != ResticStatus::ok) {
    report_error(status, repository, message);
    return 1;
  }
  if (request.show_versions) return show_versions_dialog(main_window, remote_name);
  if (request.text.empty()) return 0;
  std::optional<std::u16string> text = to_utf16(request.text);
  HostConnection& h = host();
  if (text && h.request) {
    char16_t title[kNameCapacity];
    std::u16string_view name = last_component(remote_name);
    copy_truncated(title, kNameCapacity, name.empty() ? std::u16string_view(remote_name) : name);
    wchar_t answer[4] = {};
    h.request(h.plugin_number, kRequestMessageBox, as_wide(title), as_wide(text->data()), answer, 4);
  }
  return 0;
}

}  // namespace tarnwick
