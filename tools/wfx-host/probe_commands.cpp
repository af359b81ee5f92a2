// wait-log, wait-processes, wait-progress, processes and stats: what the tests
// wait for (with a deadline, never a fixed sleep) and look at: the log file,
// restic's processes, the progress callback, the host's handles and memory.
#include <windows.h>
#include <tlhelp32.h>
#include <psapi.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "callbacks.h"
#include "command_helpers.h"
#include "command_list.h"
#include "handles.h"
#include "output.h"

namespace wfx_host {

namespace {

// Counts the lines of a UTF-8 file that contain `text` (the file may be written meanwhile).
size_t count_lines_containing(const std::wstring& path, const std::string& text) {
  std::string bytes;
  if (!read_whole_file(path, bytes)) return 0;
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

// The running processes with this executable name (nothing when they cannot be listed).
std::optional<unsigned> count_processes(const std::wstring& name) {
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return std::nullopt;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  unsigned count = 0;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (CompareStringOrdinal(entry.szExeFile, -1, name.c_str(), -1, TRUE) == CSTR_EQUAL) ++count;
  }
  return count;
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

// A heap, locked while this lives (no other thread allocates from it meanwhile).
class LockedHeap {
 public:
  explicit LockedHeap(HANDLE heap) : heap_(heap), locked_(HeapLock(heap) != FALSE) {}
  ~LockedHeap() {
    if (locked_) HeapUnlock(heap_);
  }
  LockedHeap(const LockedHeap&) = delete;
  LockedHeap& operator=(const LockedHeap&) = delete;
  explicit operator bool() const { return locked_; }

 private:
  HANDLE heap_;
  bool locked_;
};

// Bytes in use in all heaps of the process (Wine 8 reports no private bytes).
uint64_t heap_busy_bytes() {
  std::vector<HANDLE> heaps(GetProcessHeaps(0, nullptr) + 16);
  heaps.resize(GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data()));
  uint64_t busy = 0;
  for (HANDLE heap : heaps) {
    LockedHeap locked(heap);
    if (!locked) continue;
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heap, &entry))
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) busy += entry.cbData;
  }
  return busy;
}

}  // namespace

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

bool command_wait_processes(Host&, const Arguments& args) {
  long long ms = 0;
  if (args.size() != 3 || !parse_number(args[2], ms) || ms < 0) return usage_error("usage: wait-processes NAME MS");
  ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(ms);
  unsigned count;
  while ((count = count_processes(args[1]).value_or(0)) != 0 && GetTickCount64() < deadline) Sleep(50);
  print_line("processes " + std::to_string(count));
  return count == 0;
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

bool command_processes(Host&, const Arguments& args) {
  if (args.size() != 2) return usage_error("usage: processes NAME");
  std::optional<unsigned> count = count_processes(args[1]);
  if (!count) return fail(GetLastError());
  print_line("processes " + std::to_string(*count));
  return true;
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

}  // namespace wfx_host
