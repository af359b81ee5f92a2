// The request that asks the host's main window to go to a folder: a
// copy-data message with the folder's path in the host's own notation.
#pragma once
#include <windows.h>

#include <cstddef>

namespace tarnwick {

inline constexpr size_t kVersionsPathUnits = 1292;
// The path of the versions folder of `remote_name` in the notation of the
// request to go to a folder: three backslashes, the root name, the remote
// name and a backslash; false when it does not fit (terminator included).
[[nodiscard]] bool make_versions_folder_path(const char16_t* root_name, const char16_t* remote_name,
                                             char16_t (&out)[kVersionsPathUnits]);

// A byte order mark, the path in UTF-8, then CR NUL 'S' NUL.
struct GoToFolderRequest {
  static constexpr size_t kPathBytes = 3885;  // UTF-8 with its terminator, at most
  unsigned char bytes[3 + kPathBytes + 4];
  DWORD length = 0;  // 0: no request could be made
};

// Frames `host_path`; false when it does not convert or fit.
[[nodiscard]] bool make_go_to_folder_request(const char16_t* host_path, GoToFolderRequest& request);

// Sends the request and waits for the answer (logged): true when the host window took it.
[[nodiscard]] bool ask_host_to_go(HWND host_window, const GoToFolderRequest& request);

}  // namespace tarnwick
