#include "commands.h"

#include <tlhelp32.h>
#include <psapi.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string_view>
#include <thread>

#include "callbacks.h"
#include "output.h"

namespace wfx_host {

namespace {

constexpr uint64_t kUnknownTime = 0xFFFFFFFFFFFFFFFEull;
constexpr int kNameCapacity = MAX_PATH;

bool fail(DWORD error) {
  print_line("error " + std::to_string(error));
  return false;
}

bool usage_error(const std::string& text) {
  print_diagnostic("wfx-host: " + text);
  return fail(ERROR_INVALID_PARAMETER);
}

bool parse_number(const std::wstring& text, long long& value) {
  if (text.empty() || text.size() > 18) return false;
  size_t i = text[0] == L'-' ? 1 : 0;
  if (i == text.size()) return false;
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < L'0' || text[i] > L'9') return false;
    v = v * 10 + (text[i] - L'0');
  }
  value = text[0] == L'-' ? -v : v;
  return true;
}

// Days since 1601-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t days_since_1601, int64_t& year, unsigned& month, unsigned& day) {
  int64_t z = days_since_1601 - 134774 + 719468;  // 1601-01-01 is 134774 days before 1970-01-01
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = y + (month <= 2);
}

std::string format_time(const FILETIME& time) {
  uint64_t ticks = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  if (ticks == kUnknownTime) return "unknown";
  uint64_t seconds = ticks / 10000000;
  unsigned fraction = static_cast<unsigned>(ticks % 10000000);
  int64_t year;
  unsigned month, day;
  civil_from_days(static_cast<int64_t>(seconds / 86400), year, month, day);
  unsigned second_of_day = static_cast<unsigned>(seconds % 86400);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02u.%07uZ", static_cast<long long>(year), month, day,
                second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60, fraction);
  return text;
}

std::wstring record_name(const WIN32_FIND_DATAW& record) {
  return std::wstring(record.cFileName, wcsnlen(record.cFileName, kNameCapacity));
}

std::string format_record(const WIN32_FIND_DATAW& record, const std::wstring& name) {
  char head[64];
  uint64_t size = (static_cast<uint64_t>(record.nFileSizeHigh) << 32) | record.nFileSizeLow;
  std::snprintf(head, sizeof head, "%08lx\t%llu\t", static_cast<unsigned long>(record.dwFileAttributes),
                static_cast<unsigned long long>(size));
  return head + format_time(record.ftLastWriteTime) + "\t" + to_utf8(name);
}

std::vector<wchar_t> buffer_of(const std::wstring& text, size_t capacity = 0) {
  std::vector<wchar_t> buffer(text.begin(), text.end());
  buffer.resize(std::max(text.size() + 1, capacity), L'\0');
  return buffer;
}

// Lists one folder. Returns the Windows error of FsFindFirstW, or 0.
DWORD list_folder(const Host& host, const std::wstring& path, std::vector<WIN32_FIND_DATAW>& records) {
  std::vector<wchar_t> buffer = buffer_of(path);
  WIN32_FIND_DATAW record;
  // Garbage in the record shows a plug-in that fills it without zeroing it first.
  std::memset(&record, 0xCC, sizeof record);
  HANDLE handle = host.plugin.FsFindFirstW(buffer.data(), &record);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    return error ? error : ERROR_GEN_FAILURE;
  }
  do {
    records.push_back(record);
    std::memset(&record, 0xCC, sizeof record);
  } while (host.plugin.FsFindNextW(handle, &record));
  host.plugin.FsFindClose(handle);
  return 0;
}

std::wstring join_path(const std::wstring& folder, const std::wstring& name) {
  if (!folder.empty() && folder.back() == L'\\') return folder + name;
  return folder + L"\\" + name;
}

bool command_ls(Host& host, const Arguments& args) {
  if (args.size() != 2) return usage_error("usage: ls PATH");
  std::vector<WIN32_FIND_DATAW> records;
  if (DWORD error = list_folder(host, args[1], records)) return fail(error);
  for (const auto& record : records) print_line(format_record(record, record_name(record)));
  return true;
}

bool tree_below(Host& host, const std::wstring& path, long long depth) {
  std::vector<WIN32_FIND_DATAW> records;
  if (DWORD error = list_folder(host, path, records)) {
    if (error == ERROR_NO_MORE_FILES) return true;  // an empty folder
    print_line("error " + std::to_string(error) + "\t" + to_utf8(path));
    return false;
  }
  bool ok = true;
  for (const auto& record : records) {
    std::wstring child = join_path(path, record_name(record));
    print_line(format_record(record, child));
    if ((record.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && depth > 1) ok = tree_below(host, child, depth - 1) && ok;
  }
  return ok;
}

bool command_tree(Host& host, const Arguments& args) {
  if (args.size() != 2 && args.size() != 3) return usage_error("usage: tree PATH [DEPTH]");
  long long depth = 1LL << 40;
  if (args.size() == 3 && (!parse_number(args[2], depth) || depth < 1)) return usage_error("DEPTH is a number >= 1");
  std::vector<WIN32_FIND_DATAW> records;
  if (DWORD error = list_folder(host, args[1], records)) return fail(error);
  bool ok = true;
  for (const auto& record : records) {
    std::wstring child = join_path(args[1], record_name(record));
    print_line(format_record(record, child));
    if ((record.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && depth > 1) ok = tree_below(host, child, depth - 1) && ok;
  }
  return ok;
}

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

bool command_exec(Host& host, const Arguments& args) {
  if (args.size() != 3) return usage_error("usage: exec PATH VERB");
  std::vector<wchar_t> remote = buffer_of(args[1], MAX_PATH);
  std::vector<wchar_t> verb = buffer_of(args[2]);
  start_cancel_clock();
  int result;
  {
    DialogWatcher watcher(host.dialog_action);
    result = host.plugin.FsExecuteFileW(host.main_window, remote.data(), verb.data());
  }
  print_line("result " + std::to_string(result));
  print_line("remote " + to_utf8(std::wstring(remote.data(), wcsnlen(remote.data(), remote.size()))));
  return result != tarnwick::kExecuteError;
}

// What a file manager does with a line typed in its command line while it
// shows a folder of the plug-in: FsExecuteFileW with that folder and the verb
// "quote LINE"; when the plug-in writes back a path (-2) the file manager goes
// there, so it is listed.
bool command_cmdline(Host& host, const Arguments& args) {
  if (args.size() != 3) return usage_error("usage: cmdline FOLDER LINE");
  std::vector<wchar_t> remote = buffer_of(args[1], MAX_PATH);
  std::vector<wchar_t> verb = buffer_of(L"quote " + args[2]);
  int result = host.plugin.FsExecuteFileW(host.main_window, remote.data(), verb.data());
  print_line("result " + std::to_string(result));
  if (result != tarnwick::kExecuteSymlink) return result != tarnwick::kExecuteError;
  std::wstring target(remote.data(), wcsnlen(remote.data(), remote.size()));
  print_line("path " + to_utf8(target));
  return command_ls(host, {L"ls", target});
}

bool command_disconnect(Host& host, const Arguments& args) {
  if (args.size() != 2) return usage_error("usage: disconnect ROOT");
  std::vector<wchar_t> root = buffer_of(args[1], MAX_PATH);
  BOOL result = host.plugin.FsDisconnectW(root.data());
  print_line("result " + std::to_string(result));
  return result != FALSE;
}

bool command_defroot(Host& host, const Arguments& args) {
  if (args.size() > 2) return usage_error("usage: defroot [CAPACITY]");
  long long capacity = MAX_PATH;
  if (args.size() == 2 && (!parse_number(args[1], capacity) || capacity > 65536)) {
    return usage_error("CAPACITY is a number up to 65536");
  }
  std::vector<char> name(static_cast<size_t>(capacity > 0 ? capacity : 1), '\xCC');
  if (capacity <= 0) name[0] = '\0';
  host.plugin.FsGetDefRootName(name.data(), static_cast<int>(capacity));
  if (std::memchr(name.data(), '\0', name.size()) == nullptr) {
    print_diagnostic("wfx-host: FsGetDefRootName left the name unterminated");
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  print_line(ansi_to_utf8(name.data()));
  return true;
}

// --- commands for the end-to-end tests and the demo ---

bool command_repeat(Host& host, const Arguments& args) {
  long long count = 0;
  if (args.size() < 3 || !parse_number(args[1], count) || count < 0) return usage_error("usage: repeat N COMMAND ...");
  Arguments inner(args.begin() + 2, args.end());
  bool ok = true;
  for (long long i = 0; i < count; ++i) ok = run_command(host, inner) && ok;
  return ok;
}

bool command_sleep(Host&, const Arguments& args) {
  long long ms = 0;
  if (args.size() != 2 || !parse_number(args[1], ms) || ms < 0) return usage_error("usage: sleep MS");
  Sleep(static_cast<DWORD>(ms));
  return true;
}

bool command_echo(Host&, const Arguments& args) {
  std::wstring text;
  for (size_t i = 1; i < args.size(); ++i) text += (i > 1 ? L" " : L"") + args[i];
  print_line(to_utf8(text));
  return true;
}

bool read_script(const std::wstring& path, std::wstring& text) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string bytes;
  char chunk[4096];
  DWORD read = 0;
  while (ReadFile(file, chunk, sizeof chunk, &read, nullptr) && read > 0) bytes.append(chunk, read);
  CloseHandle(file);
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
  if (bytes.empty()) return true;
  int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return false;
  text.resize(static_cast<size_t>(n));
  MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), n);
  return true;
}

bool command_script(Host& host, const Arguments& args) {
  if (args.size() != 2) return usage_error("usage: script FILE");
  std::wstring text;
  if (!read_script(args[1], text)) return fail(GetLastError() ? GetLastError() : ERROR_INVALID_DATA);
  bool ok = true;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(L"\r\n", start);
    if (end == std::wstring::npos) end = text.size();
    std::wstring line = text.substr(start, end - start);
    start = end + 1;
    Arguments line_args = split_script_line(line);
    if (line_args.empty() || line_args[0][0] == L'#') continue;
    ok = run_command(host, line_args) && ok;
  }
  return ok;
}

bool reload(Host& host) {
  unload_plugin(host.plugin);
  if (!load_plugin(host.plugin_path, host.plugin)) return fail(GetLastError());
  init_plugin(host.plugin);
  return true;
}

bool command_reload(Host& host, const Arguments& args) {
  if (args.size() != 1) return usage_error("usage: reload");
  return reload(host);
}

bool command_load_twice(Host& host, const Arguments& args) {
  if (!reload(host)) return false;
  if (args.size() == 1) return true;
  return run_command(host, Arguments(args.begin() + 1, args.end()));
}

bool command_init(Host& host, const Arguments& args) {
  if (args.size() != 1) return usage_error("usage: init");
  init_plugin(host.plugin);
  return true;
}

bool command_processes(Host&, const Arguments& args) {
  if (args.size() != 2) return usage_error("usage: processes NAME");
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return fail(GetLastError());
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  unsigned count = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (CompareStringOrdinal(entry.szExeFile, -1, args[1].c_str(), -1, TRUE) == CSTR_EQUAL) ++count;
  }
  CloseHandle(snapshot);
  print_line("processes " + std::to_string(count));
  return true;
}

// Wine 8 answers GetProcessHandleCount with 0: count the handle values that
// name an open handle instead (they are small multiples of 4 there).
DWORD count_open_handles() {
  DWORD count = 0;
  for (uintptr_t value = 4; value < (1u << 14); value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
  }
  return count;
}

// Bytes in use in all heaps of the process (Wine 8 reports no private bytes).
uint64_t heap_busy_bytes() {
  std::vector<HANDLE> heaps(GetProcessHeaps(0, nullptr) + 16);
  heaps.resize(GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data()));
  uint64_t busy = 0;
  for (HANDLE heap : heaps) {
    if (!HeapLock(heap)) continue;
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heap, &entry))
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) busy += entry.cbData;
    HeapUnlock(heap);
  }
  return busy;
}

bool command_stats(Host&, const Arguments& args) {
  if (args.size() != 1) return usage_error("usage: stats");
  DWORD handles = 0;
  if (!GetProcessHandleCount(GetCurrentProcess(), &handles) || handles == 0) handles = count_open_handles();
  PROCESS_MEMORY_COUNTERS_EX memory{};
  memory.cb = sizeof memory;
  K32GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory);
  print_line("handles " + std::to_string(handles) + " private " + std::to_string(memory.PrivateUsage) +
             " working-set " + std::to_string(memory.WorkingSetSize) + " heap-busy " +
             std::to_string(heap_busy_bytes()));
  return true;
}

bool command_clipboard(Host&, const Arguments& args) {
  if (args.size() != 1) return usage_error("usage: clipboard");
  std::wstring text;
  if (!read_clipboard(text)) return fail(GetLastError() ? GetLastError() : ERROR_NOT_FOUND);
  print_line("clipboard " + one_line(text));
  return true;
}

// Runs each script on a thread of its own, all started together; prints each
// thread's block after "thread N" once all of them ended.
bool command_parallel(Host& host, const Arguments& args) {
  if (args.size() < 2) return usage_error("usage: parallel SCRIPT ...");
  const size_t count = args.size() - 1;
  std::vector<std::string> outputs(count);
  std::vector<char> results(count, 0);
  HANDLE start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!start) return fail(GetLastError());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      WaitForSingleObject(start, INFINITE);
      OutputCapture capture;
      results[i] = run_command(host, {L"script", args[i + 1]});
      outputs[i] = capture.text();
    });
  }
  SetEvent(start);
  for (auto& thread : threads) thread.join();
  CloseHandle(start);
  bool ok = true;
  for (size_t i = 0; i < count; ++i) {
    print_line("thread " + std::to_string(i + 1));
    if (!outputs[i].empty()) print_line(outputs[i].substr(0, outputs[i].size() - 1));
    ok = ok && results[i];
  }
  return ok;
}

// Runs a command and prints "time MS", its wall-clock time, for the benchmarks.
// For "time ls PATH" only the listing is timed (the plug-in's calls and copying
// the records), not the printing of the records.
bool command_time(Host& host, const Arguments& args) {
  if (args.size() < 2) return usage_error("usage: time COMMAND ...");
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  bool ok = true;
  if (args[1] == L"ls" && args.size() == 3) {
    // Kept from call to call, as a file manager keeps its file list: the time
    // is the plug-in's calls and copying the records, not this host's first
    // touch of fresh heap pages (~10 us a page on a virtual machine).
    thread_local std::vector<WIN32_FIND_DATAW> records;
    records.clear();
    QueryPerformanceCounter(&start);
    DWORD error = list_folder(host, args[2], records);
    QueryPerformanceCounter(&end);
    if (error) ok = fail(error);
    for (const auto& record : records) print_line(format_record(record, record_name(record)));
  } else {
    QueryPerformanceCounter(&start);
    ok = run_command(host, Arguments(args.begin() + 1, args.end()));
    QueryPerformanceCounter(&end);
  }
  char text[64];
  std::snprintf(text, sizeof text, "time %.3f",
                static_cast<double>(end.QuadPart - start.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart));
  print_line(text);
  return ok;
}

bool read_whole_file(const std::wstring& path, std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char chunk[65536];
  DWORD read = 0;
  while (ReadFile(file, chunk, sizeof chunk, &read, nullptr) && read > 0) bytes.append(chunk, read);
  CloseHandle(file);
  return true;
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

// Counts the lines of a UTF-8 file that contain `text` (the file may be written meanwhile).
size_t count_lines_containing(const std::wstring& path, const std::string& text) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  std::string bytes;
  char chunk[65536];
  DWORD read = 0;
  while (ReadFile(file, chunk, sizeof chunk, &read, nullptr) && read > 0) bytes.append(chunk, read);
  CloseHandle(file);
  size_t count = 0;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    if (std::string_view(bytes).substr(start, end - start).find(text) != std::string_view::npos) ++count;
    start = end + 1;
  }
  return count;
}

// Waits until FILE holds at least N lines containing TEXT: tests wait for a
// background step with a deadline instead of a fixed sleep.
bool command_wait_log(Host&, const Arguments& args) {
  long long ms = 0, wanted = 1;
  if ((args.size() != 4 && args.size() != 5) || !parse_number(args[3], ms) || ms < 0 ||
      (args.size() == 5 && (!parse_number(args[4], wanted) || wanted < 1)))
    return usage_error("usage: wait-log FILE TEXT MS [N]");
  std::string text = to_utf8(args[2]);
  ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(ms);
  while (true) {
    size_t count = count_lines_containing(args[1], text);
    if (count >= static_cast<size_t>(wanted)) {
      print_line("found " + std::to_string(count));
      return true;
    }
    if (GetTickCount64() >= deadline) return fail(ERROR_TIMEOUT);
    Sleep(50);
  }
}

bool command_threads(Host& host, const Arguments& args) {
  long long count = 0;
  if (args.size() < 3 || !parse_number(args[1], count) || count < 1 || count > 64)
    return usage_error("usage: threads N COMMAND ...");
  return run_on_threads(host, Arguments(args.begin() + 2, args.end()), count);
}

bool command_repeat_for(Host& host, const Arguments& args) {
  long long ms = 0;
  if (args.size() < 3 || !parse_number(args[1], ms) || ms < 0) return usage_error("usage: repeat-for MS COMMAND ...");
  Arguments inner(args.begin() + 2, args.end());
  ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(ms);
  bool ok = true;
  long long rounds = 0;
  do {
    ok = run_command(host, inner) && ok;
    ++rounds;
  } while (GetTickCount64() < deadline);
  print_line("rounds " + std::to_string(rounds));
  return ok;
}

unsigned count_processes(const std::wstring& name) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  unsigned count = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (CompareStringOrdinal(entry.szExeFile, -1, name.c_str(), -1, TRUE) == CSTR_EQUAL) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

// For a step that must happen while another thread's copy runs.
bool command_wait_progress(Host&, const Arguments& args) {
  long long percent = 0, ms = 0;
  if (args.size() != 3 || !parse_number(args[1], percent) || percent > 100 || !parse_number(args[2], ms) || ms < 0)
    return usage_error("usage: wait-progress PERCENT MS");
  ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(ms);
  while (highest_progress() < percent) {
    if (GetTickCount64() >= deadline) return fail(ERROR_TIMEOUT);
    Sleep(10);
  }
  print_line("progress " + std::to_string(highest_progress()));
  return true;
}

bool command_wait_processes(Host&, const Arguments& args) {
  long long ms = 0;
  if (args.size() != 3 || !parse_number(args[2], ms) || ms < 0) return usage_error("usage: wait-processes NAME MS");
  ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(ms);
  unsigned count;
  while ((count = count_processes(args[1])) != 0 && GetTickCount64() < deadline) Sleep(50);
  print_line("processes " + std::to_string(count));
  return count == 0;
}

// Frees the library as the file manager does when it unloads a plug-in, tells
// whether its code is still mapped (work items hold references), waits up to
// MS for it to go, then loads and initialises it again.
bool command_unload_wait(Host& host, const Arguments& args) {
  long long ms = 0;
  if (args.size() != 2 || !parse_number(args[1], ms) || ms < 0) return usage_error("usage: unload-wait MS");
  HMODULE module = host.plugin.module;
  auto mapped = [module] {
    HMODULE found = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCWSTR>(module), &found) &&
           found == module;
  };
  unload_plugin(host.plugin);
  print_line(std::string("mapped-after-free ") + (mapped() ? "1" : "0"));
  ULONGLONG started = GetTickCount64();
  while (mapped() && GetTickCount64() - started < static_cast<ULONGLONG>(ms)) Sleep(20);
  bool gone = !mapped();
  print_line(gone ? "unloaded" : "still-mapped");
  if (!load_plugin(host.plugin_path, host.plugin)) return fail(GetLastError());
  init_plugin(host.plugin);
  return gone;
}

struct CommandEntry {
  const wchar_t* name;
  bool (*run)(Host&, const Arguments&);
};

constexpr CommandEntry kCommands[] = {
    {L"ls", command_ls},
    {L"tree", command_tree},
    {L"get", command_get},
    {L"exec", command_exec},
    {L"cmdline", command_cmdline},
    {L"disconnect", command_disconnect},
    {L"defroot", command_defroot},
    {L"repeat", command_repeat},
    {L"sleep", command_sleep},
    {L"wait-log", command_wait_log},
    {L"wait-processes", command_wait_processes},
    {L"wait-progress", command_wait_progress},
    {L"threads", command_threads},
    {L"repeat-for", command_repeat_for},
    {L"unload-wait", command_unload_wait},
    {L"echo", command_echo},
    {L"script", command_script},
    {L"reload", command_reload},
    {L"load-twice", command_load_twice},
    {L"init", command_init},
    {L"processes", command_processes},
    {L"stats", command_stats},
    {L"clipboard", command_clipboard},
    {L"parallel", command_parallel},
    {L"compare", command_compare},
    {L"time", command_time},
};

}  // namespace

bool run_on_threads(Host& host, const Arguments& command, long long thread_count) {
  std::vector<std::string> outputs(static_cast<size_t>(thread_count));
  std::vector<char> results(static_cast<size_t>(thread_count), 0);
  HANDLE start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < outputs.size(); ++i) {
    threads.emplace_back([&, i] {
      WaitForSingleObject(start, INFINITE);  // start together, so the calls really overlap
      OutputCapture capture;
      results[i] = run_command(host, command);
      outputs[i] = capture.text();
    });
  }
  SetEvent(start);
  for (auto& thread : threads) thread.join();
  CloseHandle(start);
  bool ok = true;
  for (size_t i = 0; i < outputs.size(); ++i) {
    write_stdout(outputs[i]);
    ok = ok && results[i];
  }
  return ok;
}

bool run_command(Host& host, const Arguments& args) {
  if (args.empty()) return usage_error("no command");
  for (const auto& command : kCommands) {
    if (args[0] == command.name) {
      start_cancel_clock();
      return command.run(host, args);
    }
  }
  return usage_error("unknown command " + to_utf8(args[0]));
}

Arguments split_script_line(const std::wstring& line) {
  Arguments args;
  size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
    if (i >= line.size()) break;
    std::wstring arg;
    if (line[i] == L'"') {
      for (++i; i < line.size(); ++i) {
        if (line[i] != L'"') {
          arg += line[i];
        } else if (i + 1 < line.size() && line[i + 1] == L'"') {
          arg += L'"';
          ++i;
        } else {
          ++i;
          break;
        }
      }
    } else {
      while (i < line.size() && line[i] != L' ' && line[i] != L'\t') arg += line[i++];
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace wfx_host
