// Shared by the Windows tests of the restic runner: the stand-in's script,
// the real restic.exe, temporary folders and a fixture repository.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/text.h"
#include "support/win_util.h"

namespace tarnwick::testing {

// A Unix path as Wine shows it to Windows programs (Z:\...); others unchanged.
inline std::u16string windows_path(std::string path) {
  if (!path.empty() && path[0] == '/') {
    for (char& c : path)
      if (c == '/') c = '\\';
    path = "Z:" + path;
  }
  return to_utf16(path).value_or(u"");
}

inline std::u16string environment_value(const wchar_t* name) {
  wchar_t value[32767];
  DWORD n = GetEnvironmentVariableW(name, value, 32767);
  return n && n < 32767 ? std::u16string(as_u16(value), n) : std::u16string();
}

// The real restic.exe named by TARNWICK_RESTIC_EXE, or empty.
inline std::u16string real_restic() {
  std::u16string value = environment_value(L"TARNWICK_RESTIC_EXE");
  return value.empty() ? value : windows_path(*to_utf8(value));
}

#ifdef TARNWICK_STAND_IN
inline std::u16string stand_in() { return windows_path(TARNWICK_STAND_IN); }
#endif

// Sets the stand-in's script for the runs made while it lives.
class StandInScript {
 public:
  explicit StandInScript(const std::u16string& script) {
    SetEnvironmentVariableW(L"TARNWICK_STAND_IN", as_wide(script.c_str()));
  }
  ~StandInScript() { SetEnvironmentVariableW(L"TARNWICK_STAND_IN", nullptr); }
};

inline std::u16string temp_folder(const char16_t* name) {
  wchar_t base[MAX_PATH];
  GetTempPathW(MAX_PATH, base);
  std::u16string folder = as_u16(base) + std::u16string(name) + u"-" + to_utf16(std::to_string(GetCurrentProcessId())).value();
  CreateDirectoryW(as_wide(folder.c_str()), nullptr);
  return folder;
}

inline bool write_file(const std::u16string& path, const std::string& bytes) {
  UniqueFileHandle file(CreateFileW(as_wide(path.c_str()), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  DWORD written = 0;
  return file && WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

inline std::string read_file(const std::u16string& path) {
  UniqueFileHandle file(CreateFileW(as_wide(path.c_str()), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                    nullptr));
  std::string bytes;
  char buffer[65536];
  DWORD read = 0;
  while (file && ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) bytes.append(buffer, read);
  return bytes;
}

inline bool file_exists(const std::u16string& path) {
  return GetFileAttributesW(as_wide(path.c_str())) != INVALID_FILE_ATTRIBUTES;
}

// Files matching `pattern` (e.g. folder\~rp*.tmp).
inline std::vector<std::u16string> matching_files(const std::u16string& pattern) {
  std::vector<std::u16string> names;
  WIN32_FIND_DATAW data;
  UniqueFindHandle find(FindFirstFileW(as_wide(pattern.c_str()), &data));
  if (!find) return names;
  do names.emplace_back(as_u16(data.cFileName));
  while (FindNextFileW(find.get(), &data));
  return names;
}

// Runs a program directly (for preparing fixtures), waits, returns its exit code.
inline DWORD run_program(std::u16string command_line, const std::vector<std::pair<const wchar_t*, std::u16string>>& env = {}) {
  for (const auto& [name, value] : env) SetEnvironmentVariableW(name, as_wide(value.c_str()));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  UniqueFileHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr));
  SetHandleInformation(nul.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  startup.hStdInput = startup.hStdOutput = startup.hStdError = nul.get();
  PROCESS_INFORMATION info{};
  DWORD code = 9999;
  if (CreateProcessW(nullptr, as_wide(command_line.data()), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                     nullptr, &startup, &info)) {
    WaitForSingleObject(info.hProcess, INFINITE);
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
  for (const auto& [name, value] : env) SetEnvironmentVariableW(name, nullptr);
  return code;
}

// A small repository made by the real restic.exe: two snapshots of one
// tree on host "alpha" with a file changed between them, names with blanks
// and non-ASCII letters, an empty file.
struct FixtureRepository {
  std::u16string folder;      // holds the source and the repository
  std::u16string repository;  // the repository location
  std::u16string source;      // the backed-up folder
  std::u16string password = u"correct horse";
  std::string first_id, second_id;  // snapshot ids (full)
  bool ready = false;
};

inline std::u16string in_quotes(const std::u16string& text) { return u"\"" + text + u"\""; }

}  // namespace tarnwick::testing
