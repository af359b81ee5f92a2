/*
 * Builds and sends the message that moves the host's window to a versions folder.
 * make_versions_folder_path joins the path, make_go_to_folder_request frames a path as bytes, and
 * ask_host_to_go sends them and turns the host's answer into a bool.
 */
#include "plugin/go_to_folder.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "support/log.h"
#include "support/win_util.h"

namespace tarnwick {
namespace {

constexpr ULONG_PTR kGoToFolderCopyDataId = 0x4443;  // the text "CD", its first character in the low byte
constexpr unsigned char kRequestStart[] = {0xEF, 0xBB, 0xBF};  // UTF-8 byte order mark
constexpr unsigned char kRequestEnd[] = {'\r', 0, 'S', 0};
constexpr UINT kAnswerTimeoutMs = 5000;

// The header writes the frame sizes as plain 3 and 4; this ties them to the two arrays copied
// below.
static_assert(sizeof(GoToFolderRequest::bytes) ==
              sizeof kRequestStart + GoToFolderRequest::kPathBytes + sizeof kRequestEnd);

}  // namespace

bool make_versions_folder_path(const char16_t* root_name, const char16_t* remote_name,
                               char16_t (&out)[kVersionsPathUnits]) {
  std::u16string_view root(root_name), remote(remote_name);
  // The sum leaves out the terminator, hence >=: names of 1287 units together give 1291, and the
  // terminator takes unit 1292.
  if (3 + root.size() + remote.size() + 1 >= kVersionsPathUnits) return false;
  char16_t* end = std::fill_n(out, 3, u'\\');
  end += root.copy(end, root.size());
  end += remote.copy(end, remote.size());
  *end++ = u'\\';
  *end = 0;
  return true;
}

bool make_go_to_folder_request(const char16_t* host_path, GoToFolderRequest& request) {
  request.length = 0;
  char* utf8 = reinterpret_cast<char*>(request.bytes + sizeof kRequestStart);
  int converted = WideCharToMultiByte(CP_UTF8, 0, as_wide(host_path), -1, utf8,
                                      static_cast<int>(GoToFolderRequest::kPathBytes), nullptr, nullptr);
  // The length -1 converts the terminator too, so an empty path yields 1 and a failure 0; both are
  // refused with `length` still 0.
  if (converted <= 1) return false;
  auto path_bytes = static_cast<DWORD>(converted - 1);
  std::memcpy(request.bytes, kRequestStart, sizeof kRequestStart);
  // The end mark overwrites the converted terminator: 10 path bytes make a request of 3 + 10 + 4 =
  // 17 bytes.
  std::memcpy(request.bytes + sizeof kRequestStart + path_bytes, kRequestEnd, sizeof kRequestEnd);
  request.length = static_cast<DWORD>(sizeof kRequestStart + path_bytes + sizeof kRequestEnd);
  return true;
}

bool ask_host_to_go(HWND host_window, const GoToFolderRequest& request) {
  COPYDATASTRUCT copy{kGoToFolderCopyDataId, request.length, const_cast<unsigned char*>(request.bytes)};
  DWORD_PTR answer = 0;
  // The send is synchronous, so `copy` and the request bytes need to live just for this call; the
  // time limit keeps a busy host from blocking it for good.
  if (!SendMessageTimeoutW(host_window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy), SMTO_ABORTIFHUNG,
                           kAnswerTimeoutMs, &answer)) {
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

}  // namespace tarnwick
