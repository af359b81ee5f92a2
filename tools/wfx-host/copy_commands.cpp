// get and compare: copying a file out of the plug-in as a file manager does,
// and checking the copy against a reference.
#include <cstdint>

#include "callbacks.h"
#include "command_helpers.h"
#include "command_list.h"
#include "listing.h"
#include "output.h"

namespace wfx_host {

namespace {

// The file manager hands FsGetFileW what its listing showed: look the file up in its folder.
tarnwick::RemoteInfo remote_info_of(Host& host, const std::wstring& remote) {
  tarnwick::RemoteInfo info{};
  if (host.remote_size >= 0) {
    info.size_low = static_cast<DWORD>(host.remote_size);
    info.size_high = static_cast<DWORD>(static_cast<uint64_t>(host.remote_size) >> 32);
    info.attributes = FILE_ATTRIBUTE_READONLY;
    return info;
  }
  size_t slash = remote.find_last_of(L'\\');
  if (slash == std::wstring::npos) return info;
  std::wstring folder = slash == 0 ? L"\\" : remote.substr(0, slash);
  std::wstring name = remote.substr(slash + 1);
  std::vector<WIN32_FIND_DATAW> records;
  if (list_folder(host, folder, records) != 0) return info;
  for (const auto& record : records) {
    if (record_name(record) != name) continue;
    info.size_low = record.nFileSizeLow;
    info.size_high = record.nFileSizeHigh;
    info.last_write_time = record.ftLastWriteTime;
    info.attributes = static_cast<int>(record.dwFileAttributes);
    break;
  }
  return info;
}

}  // namespace

bool command_get(Host& host, const Arguments& args) {
  if (args.size() != 3 && args.size() != 4) return usage_error("usage: get REMOTE LOCAL [FLAGS]");
  long long flags = 0;
  if (args.size() == 4 && !parse_number(args[3], flags)) return usage_error("FLAGS is a number");
  tarnwick::RemoteInfo info = host.no_remote_info ? tarnwick::RemoteInfo{} : remote_info_of(host, args[1]);
  std::vector<wchar_t> remote = buffer_of(args[1], MAX_PATH);
  std::vector<wchar_t> local = buffer_of(args[2], MAX_PATH);
  start_cancel_clock();
  int result = host.plugin.FsGetFileW(remote.data(), local.data(), static_cast<int>(flags),
                                     host.no_remote_info ? nullptr : &info);
  print_line("result " + std::to_string(result));
  return result == tarnwick::kFileOk;
}

// Compares a copied file with a reference: prints "same", "different" or "missing".
bool command_compare(Host&, const Arguments& args) {
  if (args.size() != 3) return usage_error("usage: compare FILE REFERENCE");
  std::string copied, reference;
  if (!read_whole_file(args[2], reference)) return fail(GetLastError());
  if (!read_whole_file(args[1], copied)) {
    print_line("compare missing");
    return true;
  }
  print_line(copied == reference ? "compare same" : "compare different");
  return copied == reference;
}

}  // namespace wfx_host
