// script, echo, sleep, repeat, repeat-for, threads, parallel and time: running
// other commands in turn, again, on threads at once, or timed.
#include <cstdio>
#include <functional>
#include <thread>

#include "command_helpers.h"
#include "command_list.h"
#include "handles.h"
#include "listing.h"
#include "output.h"

namespace wfx_host {

namespace {

// A UTF-8 script (a byte order mark is skipped) as UTF-16.
bool read_script(const std::wstring& path, std::wstring& text) {
  std::string bytes;
  if (!read_whole_file(path, bytes)) return false;
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
  if (bytes.empty()) return true;
  int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return false;
  text.resize(static_cast<size_t>(n));
  MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), n);
  return true;
}

struct ThreadResult {
  std::string output;  // the thread's result lines
  bool ok = false;
};

// Runs run(i) for each i below count on a thread of its own, all started
// together so that the calls really overlap, each thread's result lines
// captured. False (after "error N") when the threads cannot be started together.
bool run_together(size_t count, const std::function<bool(size_t)>& run, std::vector<ThreadResult>& results) {
  results.assign(count, {});
  Handle start(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!start) return fail(GetLastError());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      WaitForSingleObject(start.get(), INFINITE);
      OutputCapture capture;
      results[i].ok = run(i);
      results[i].output = capture.text();
    });
  }
  SetEvent(start.get());
  for (auto& thread : threads) thread.join();
  return true;
}

}  // namespace

bool run_on_threads(Host& host, const Arguments& command, long long thread_count) {
  std::vector<ThreadResult> results;
  if (!run_together(static_cast<size_t>(thread_count), [&](size_t) { return run_command(host, command); }, results))
    return false;
  bool ok = true;
  for (const auto& result : results) {
    write_stdout(result.output);
    ok = ok && result.ok;
  }
  return ok;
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

bool command_echo(Host&, const Arguments& args) {
  std::wstring text;
  for (size_t i = 1; i < args.size(); ++i) text += (i > 1 ? L" " : L"") + args[i];
  print_line(to_utf8(text));
  return true;
}

bool command_sleep(Host&, const Arguments& args) {
  long long ms = 0;
  if (args.size() != 2 || !parse_number(args[1], ms) || ms < 0) return usage_error("usage: sleep MS");
  Sleep(static_cast<DWORD>(ms));
  return true;
}

bool command_repeat(Host& host, const Arguments& args) {
  long long count = 0;
  if (args.size() < 3 || !parse_number(args[1], count) || count < 0) return usage_error("usage: repeat N COMMAND ...");
  Arguments inner(args.begin() + 2, args.end());
  bool ok = true;
  for (long long i = 0; i < count; ++i) ok = run_command(host, inner) && ok;
  return ok;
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

bool command_threads(Host& host, const Arguments& args) {
  long long count = 0;
  if (args.size() < 3 || !parse_number(args[1], count) || count < 1 || count > 64)
    return usage_error("usage: threads N COMMAND ...");
  return run_on_threads(host, Arguments(args.begin() + 2, args.end()), count);
}

// Runs each script on a thread of its own, all started together; prints each
// thread's block after "thread N" once all of them ended.
bool command_parallel(Host& host, const Arguments& args) {
  if (args.size() < 2) return usage_error("usage: parallel SCRIPT ...");
  std::vector<ThreadResult> results;
  if (!run_together(args.size() - 1, [&](size_t i) { return run_command(host, {L"script", args[i + 1]}); }, results))
    return false;
  bool ok = true;
  for (size_t i = 0; i < results.size(); ++i) {
    print_line("thread " + std::to_string(i + 1));
    const std::string& output = results[i].output;
    if (!output.empty()) print_line(output.substr(0, output.size() - 1));
    ok = ok && results[i].ok;
  }
  return ok;
}

// Runs a command and prints "time MS", its wall-clock time, for the benchmarks.
// For "time ls PATH" only the listing is timed (the plug-in's calls and copying
// the records), not the printing of the records; for "time columns FOLDER"
// only the value calls, after "values N", their number.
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
  } else if (args[1] == L"columns" && args.size() == 3) {
    double ms = 0;
    size_t values = 0;
    ok = read_columns(host, args[2], &ms, &values);
    char text[64];
    std::snprintf(text, sizeof text, "values %zu", values);
    print_line(text);
    std::snprintf(text, sizeof text, "time %.3f", ms);
    print_line(text);
    return ok;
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

}  // namespace wfx_host
