#include "plugin/properties.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "config/config.h"
#include "config/restic_check.h"
#include "credentials/credentials.h"
#include "plugin/error_report.h"
#include "plugin/host.h"
#include "plugin/listing.h"
#include "plugin/versions_folder.h"
#include "plugin/virtual_path.h"
#include "snapshots/listing_cache.h"
#include "snapshots/paths_in_snapshot.h"
#include "snapshots/resolve.h"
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
  const SnapshotList* list = get_cached_list(*context.repository, context.settings->SnapshotTimeFormat, &age_ms);
  if (!list) return;
  UniqueText description = describe_snapshot(list, snapshot_id);
  release_cache_read();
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
constexpr size_t kGoPathBytes = 3885;

struct DialogData {
  char16_t title[kNameCapacity];
  char16_t path[kVersionsPathUnits];
  HWND host_window;
};

// Used from the host's UI thread only.
struct GoRequest {
  unsigned char data[3 + kGoPathBytes + 4];
  DWORD length = 0;
  HWND target = nullptr;
  UINT_PTR pending_timer = 0;
} go_request;

void ask_host_to_go() {
  COPYDATASTRUCT copy{0x4443, go_request.length, go_request.data};
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(go_request.target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy), SMTO_ABORTIFHUNG, 5000,
                           &result))
    log_line(u"Halvex was not asked to go to the folder of the versions (error %lu)",
             static_cast<unsigned long>(GetLastError()));
}

void CALLBACK go_timer_fired(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  if (id == go_request.pending_timer) {
    go_request.pending_timer = 0;
    ask_host_to_go();
  }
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
      if (!data->host_window) {
        HWND go = GetDlgItem(dialog, kGoButton);
        EnableWindow(go, FALSE);
        SendMessageW(go, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
        SendMessageW(dialog, DM_SETDEFID, kCopyButton, 0);
        SetFocus(GetDlgItem(dialog, kCopyButton));
      } else {
        SetFocus(GetDlgItem(dialog, kGoButton));
      }
      return FALSE;
    }
    case WM_COMMAND: {
      int id = LOWORD(wparam);
      if (id == IDOK || id == IDCANCEL || id == kGoButton) {
        EndDialog(dialog, id);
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
  if (!make_versions_folder_path(root, remote_name, data->path)) {
    log_line(u"Properties of %ls: the path of the folder of its versions is too long", remote_name);
    return 1;
  }
  std::u16string title = u"Versions of " + std::u16string(last_component(remote_name));
  copy_truncated(data->title, kNameCapacity, title);
  log_line(u"Properties of %ls: the folder of its versions named", remote_name);
  data->host_window = main_window ? GetAncestor(main_window, GA_ROOT) : nullptr;

  using SetAwareness = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
  auto set_awareness = reinterpret_cast<SetAwareness>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetThreadDpiAwarenessContext")));
  DPI_AWARENESS_CONTEXT previous = set_awareness ? set_awareness(reinterpret_cast<DPI_AWARENESS_CONTEXT>(-4)) : nullptr;
  INT_PTR result = DialogBoxParamW(host().module, MAKEINTRESOURCEW(kDialogId), main_window, versions_dialog_proc,
                                   reinterpret_cast<LPARAM>(data.get()));
  DWORD error = GetLastError();
  if (set_awareness && previous) set_awareness(previous);

  if (result == kCopyButton) {
    log_line(u"The folder of the versions copied to the clipboard");
  } else if (result == kGoButton) {
    stop_versions_dialog_timer();  // a new request replaces a pending one before its buffer is reused
    char* utf8 = reinterpret_cast<char*>(go_request.data + 3);
    int converted = WideCharToMultiByte(CP_UTF8, 0, as_wide(data->path), -1, utf8, kGoPathBytes, nullptr, nullptr);
    if (data->host_window && converted > 1) {
      DWORD path_bytes = static_cast<DWORD>(converted - 1);
      std::memcpy(go_request.data, "\xEF\xBB\xBF", 3);
      std::memcpy(go_request.data + 3 + path_bytes, "\x0D\x00\x53\x00", 4);
      go_request.length = path_bytes + 7;
      go_request.target = data->host_window;
      if (GetWindowThreadProcessId(data->host_window, nullptr) != GetCurrentThreadId()) {
        ask_host_to_go();
      } else {
        // The host gets the request after this command has returned to it.
        go_request.pending_timer = SetTimer(nullptr, 0, 10, go_timer_fired);
        if (!go_request.pending_timer) ask_host_to_go();
      }
      log_line(u"Halvex asked to go to the folder of the versions");
    } else {
      log_line(u"Halvex could not be asked to go to the folder of the versions");
    }
  } else if (result <= 0) {
    log_line(u"The folder of the versions could not be shown (error %lu)", static_cast<unsigned long>(error));
  }
  return 0;
}

void stop_versions_dialog_timer() {
  if (go_request.pending_timer) {
    KillTimer(nullptr, go_request.pending_timer);
    go_request.pending_timer = 0;
  }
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
  if (!check_restic_ready(settings, *repository)) return 1;

  HostRunControl run(remote_name, *repository);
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
