// A scripted stand-in for restic.exe, for what real restic will not do on cue:
// chosen exit codes, old version texts, S3 refusals while retrying, hangs, a
// grandchild, floods of output. The script is the environment variable
// TARNWICK_STAND_IN, one command per line:
//   out TEXT        TEXT and a line feed on stdout      err TEXT   the same on stderr
//   outraw TEXT     TEXT without a line feed             sleep MS   wait
//   outline N       one stdout line of N bytes           errbytes N N bytes of stderr in lines
//   lines N         N `ls --json` node lines on stdout    exit CODE  end with CODE
//   snapshots N     a `snapshots --json` array of N snapshots of about 1 KiB each
//   args            each argument as "arg:TEXT"          env NAME   "env:NAME=value" or "env:NAME unset"
//   spawn           start a copy of itself that hangs, print "child:PID"
//   hang            wait forever
//   only ARGS       the lines up to the next "only" run only when the arguments, joined by
//                   blanks, start with the words ARGS (so one script answers several
//                   commands: "only snapshots", "only ls --json --no-lock ID /path"); alone: always
// Without a script it prints nothing and exits 0.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

void write(HANDLE to, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1 << 20));
    if (!WriteFile(to, text.data() + done, chunk, &written, nullptr)) ExitProcess(99);
    done += written;
  }
}

void spawn_hanging_copy(HANDLE out) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  SetEnvironmentVariableW(L"TARNWICK_STAND_IN", L"hang");
  std::wstring command = L"\"" + std::wstring(self) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &info))
    ExitProcess(98);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  write(out, "child:" + std::to_string(info.dwProcessId) + "\n");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  wchar_t buffer[32767];
  DWORD length = GetEnvironmentVariableW(L"TARNWICK_STAND_IN", buffer, 32767);
  std::wstring script(buffer, length < 32767 ? length : 0);

  std::wstring joined;
  for (int i = 1; i < argc; ++i) joined += (i > 1 ? L" " : L"") + std::wstring(argv[i]);
  bool active = true;
  size_t start = 0;
  while (start < script.size()) {
    size_t end = script.find(L'\n', start);
    if (end == std::wstring::npos) end = script.size();
    std::wstring line = script.substr(start, end - start);
    start = end + 1;
    size_t blank = line.find(L' ');
    std::wstring command = line.substr(0, blank);
    std::wstring argument = blank == std::wstring::npos ? L"" : line.substr(blank + 1);
    unsigned long long number = wcstoull(argument.c_str(), nullptr, 10);

    if (command == L"only") {
      active = argument.empty() || (joined.compare(0, argument.size(), argument) == 0 &&
                                    (joined.size() == argument.size() || joined[argument.size()] == L' '));
      continue;
    }
    if (!active) continue;

    if (command == L"out") write(out, utf8(argument) + "\n");
    else if (command == L"outraw") write(out, utf8(argument));
    else if (command == L"err") write(err, utf8(argument) + "\n");
    else if (command == L"sleep") Sleep(static_cast<DWORD>(number));
    else if (command == L"outline") write(out, std::string(number, 'x') + "\n");
    else if (command == L"errbytes") {
      std::string chunk;
      for (int i = 0; i < 1023; ++i) chunk += 'e';
      chunk += '\n';
      for (unsigned long long sent = 0; sent < number; sent += chunk.size())
        write(err, number - sent >= chunk.size() ? chunk : chunk.substr(0, number - sent));
    } else if (command == L"lines") {
      std::string block;
      for (unsigned long long i = 0; i < number; ++i) {
        block += "{\"name\":\"file" + std::to_string(i) +
                 ".txt\",\"type\":\"file\",\"path\":\"/data/folder/file" + std::to_string(i) +
                 ".txt\",\"size\":12345,\"mtime\":\"2024-01-02T03:04:05.123456789+01:00\",\"struct_type\":\"node\","
                 "\"message_type\":\"node\"}\n";
        if (block.size() > 1 << 20) write(out, block), block.clear();
      }
      write(out, block);
    } else if (command == L"snapshots") {
      // A full record as restic 0.18 writes it on Windows, with more paths,
      // tags and excludes than most.
      std::string block = "[";
      for (unsigned long long i = 0; i < number; ++i) {
        char id[65];
        std::snprintf(id, sizeof id, "%016llx%048d", i + 1, 0);
        std::string time = "2024-01-" + std::to_string(10 + i % 18) + "T" + std::to_string(10 + i % 12) + ":" +
                           std::to_string(10 + i % 50) + ":05.123456789+01:00";
        block += std::string(i ? "," : "") + "{\"time\":\"" + time + "\",\"parent\":\"" + std::string(64, 'a') +
                 "\",\"tree\":\"" + std::string(64, 'b') +
                 "\",\"paths\":[\"C:\\\\Users\\\\someone\\\\Documents\",\"C:\\\\Users\\\\someone\\\\Pictures\","
                 "\"D:\\\\Projects\\\\long project folder name\"],\"hostname\":\"WORKSTATION-" +
                 std::to_string(i % 7) +
                 "\",\"username\":\"WORKSTATION\\\\someone\",\"tags\":[\"daily\",\"documents\",\"before-upgrade\"],"
                 "\"excludes\":[\"*.tmp\",\"C:\\\\Users\\\\*\\\\AppData\\\\Local\\\\Temp\",\"node_modules\",\"*.iso\"],"
                 "\"program_version\":\"restic 0.18.0\",\"summary\":{\"backup_start\":\"" + time +
                 "\",\"backup_end\":\"" + time +
                 "\",\"files_new\":12,\"files_changed\":345,\"files_unmodified\":123456,\"dirs_new\":1,"
                 "\"dirs_changed\":23,\"dirs_unmodified\":4567,\"data_blobs\":456,\"tree_blobs\":24,"
                 "\"data_added\":123456789,\"data_added_packed\":98765432,\"total_files_processed\":123813,"
                 "\"total_bytes_processed\":98765432109},\"id\":\"" + id + "\",\"short_id\":\"" +
                 std::string(id, 8) + "\"}";
        if (block.size() > 1 << 20) write(out, block), block.clear();
      }
      write(out, block + "]\n");
    } else if (command == L"exit") ExitProcess(static_cast<UINT>(number));
    else if (command == L"args") {
      for (int i = 1; i < argc; ++i) write(out, "arg:" + utf8(argv[i]) + "\n");
    } else if (command == L"env") {
      wchar_t value[32767];
      DWORD n = GetEnvironmentVariableW(argument.c_str(), value, 32767);
      write(out, n ? "env:" + utf8(argument) + "=" + utf8(std::wstring(value, n)) + "\n"
                   : "env:" + utf8(argument) + " unset\n");
    } else if (command == L"spawn") spawn_hanging_copy(out);
    else if (command == L"hang") Sleep(INFINITE);
  }
  return 0;
}
