// copy-folder: what a file manager does when a folder is copied out of the
// plug-in: the operation's start, the whole tree listed depth-first (a
// sub-folder while its parent's listing is still open), one FsGetFileW per
// file in tree order, the operation's end.
#include <cwchar>

#include "callbacks.h"
#include "command_helpers.h"
#include "command_list.h"
#include "listing.h"
#include "output.h"

namespace wfx_host {

namespace {

struct TreeFile {
  std::wstring remote;
  std::wstring local;
  tarnwick::RemoteInfo info{};
};

struct CopyOptions {
  bool status_info = true;
  bool end = true;
  long long cancel_at_file = -1;  // the progress callback aborts from this file on (1 = the first)
  int operation = tarnwick::kStatusOpGetSingle;
};

// Lists `remote` (ending in a backslash, as the file manager asks), and each
// sub-folder while this folder's handle is still open.
DWORD list_tree(Host& host, const std::wstring& remote, const std::wstring& local, std::vector<TreeFile>& files) {
  if (!CreateDirectoryW(local.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return GetLastError();
  std::vector<wchar_t> path = buffer_of(remote);
  WIN32_FIND_DATAW record;
  HANDLE handle = host.plugin.FsFindFirstW(path.data(), &record);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_NO_MORE_FILES ? 0 : GetLastError();
  DWORD error = 0;
  do {
    std::wstring name = record_name(record);
    if (record.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      error = list_tree(host, remote + name + L"\\", local + L"\\" + name, files);
    } else {
      TreeFile file{remote + name, local + L"\\" + name};
      file.info.size_low = record.nFileSizeLow;
      file.info.size_high = record.nFileSizeHigh;
      file.info.last_write_time = record.ftLastWriteTime;
      file.info.attributes = static_cast<int>(record.dwFileAttributes);
      files.push_back(std::move(file));
    }
  } while (error == 0 && host.plugin.FsFindNextW(handle, &record));
  host.plugin.FsFindClose(handle);
  return error;
}

void status_info(Host& host, const CopyOptions& options, const std::wstring& folder, int start_end) {
  if (!options.status_info || !host.plugin.FsStatusInfoW) return;
  std::vector<wchar_t> path = buffer_of(folder);
  host.plugin.FsStatusInfoW(path.data(), start_end, options.operation);
}

}  // namespace

bool command_copy_folder(Host& host, const Arguments& args) {
  CopyOptions options;
  size_t i = 1;
  for (; i < args.size() && args[i].starts_with(L"--"); ++i) {
    if (args[i] == L"--no-status-info") {
      options.status_info = false;
    } else if (args[i] == L"--no-end") {
      options.end = false;
    } else if (args[i] == L"--background") {
      options.operation = tarnwick::kStatusOpGetMultiThread;
    } else if (args[i] == L"--cancel-at-file" && i + 1 < args.size() && parse_number(args[i + 1], options.cancel_at_file)) {
      ++i;
    } else {
      return usage_error("bad option " + to_utf8(args[i]));
    }
  }
  if (args.size() - i != 3)
    return usage_error("usage: copy-folder [--no-status-info] [--no-end] [--background] [--cancel-at-file N] "
                       "FOLDER NAME LOCAL");
  std::wstring folder = args[i];
  if (folder.empty() || folder.back() != L'\\') folder += L'\\';
  const std::wstring& name = args[i + 1];
  const std::wstring& local = args[i + 2];

  status_info(host, options, folder, tarnwick::kStatusStart);
  std::vector<TreeFile> files;
  if (DWORD error = list_tree(host, folder + name + L"\\", local, files)) {
    print_line("list error " + std::to_string(error));
    // A file manager whose user cancels the listing sends no end.
    return fail(error);
  }
  print_line("files " + std::to_string(files.size()));
  bool ok = true;
  long long number = 0;
  for (const TreeFile& file : files) {
    ++number;
    set_abort_requested(options.cancel_at_file >= 1 && number >= options.cancel_at_file);
    std::vector<wchar_t> remote = buffer_of(file.remote, MAX_PATH);
    std::vector<wchar_t> target = buffer_of(file.local, MAX_PATH);
    tarnwick::RemoteInfo info = file.info;
    int result = host.plugin.FsGetFileW(remote.data(), target.data(), 0, &info);
    std::string shown = to_utf8(file.remote.substr(folder.size()));
    if (result == tarnwick::kFileExists) {
      // The user chose to overwrite.
      print_line("result 1 " + shown);
      result = host.plugin.FsGetFileW(remote.data(), target.data(), tarnwick::kCopyOverwrite, &info);
    }
    print_line("result " + std::to_string(result) + " " + shown);
    if (result != tarnwick::kFileOk) ok = false;
    if (result == tarnwick::kFileUserAbort) break;  // the whole copy ends
  }
  set_abort_requested(false);
  if (options.end) status_info(host, options, folder, tarnwick::kStatusEnd);
  return ok;
}

}  // namespace wfx_host
