// Windows-side figures of the runner (the bench preset builds native code
// only, so this is a plain program of the Windows builds):
//   runner_bench <restic.exe> <stand-in restic.exe> [runs]
// prints one JSON object: run_restic's time around `restic version` against
// starting the same program directly, and the line sink's rate on a
// 200,000-line `ls` output from the stand-in.
//   runner_bench --drain <command line>
// runs the command with its output on a pipe read with plain blocking reads
// and prints {"lines": N, "ms": T}: what restic's output through a Windows
// pipe costs on this system, whoever reads it.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "restic/run.h"
#include "support/text.h"
#include "support/win_util.h"

using namespace tarnwick;

namespace {

double now_ms() {
  LARGE_INTEGER frequency, counter;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  return 1000.0 * static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Starts `path version` with its output on NUL and waits: the baseline.
bool start_directly(const std::wstring& path) {
  std::wstring command = L"\"" + path + L"\" version";
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  UniqueFileHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inheritable, OPEN_EXISTING, 0, nullptr));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = startup.hStdOutput = startup.hStdError = nul.get();
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &info))
    return false;
  UniqueKernelHandle process(info.hProcess), thread(info.hThread);
  return WaitForSingleObject(process.get(), INFINITE) == WAIT_OBJECT_0;
}

// The baseline for the sink: the same output read from a pipe with plain
// blocking 64 KiB reads, line feeds counted with memchr.
uint64_t read_lines_directly(std::wstring command) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  UniqueFileHandle read_end, write_end;
  if (!CreatePipe(read_end.put(), write_end.put(), &inheritable, 1048576)) return 0;
  SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = startup.hStdError = write_end.get();
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &info))
    return 0;
  UniqueKernelHandle process(info.hProcess), thread(info.hThread);
  write_end.reset();
  static char buffer[65536];
  uint64_t lines = 0;
  DWORD read = 0;
  while (ReadFile(read_end.get(), buffer, sizeof buffer, &read, nullptr) && read > 0)
    for (const char* p = buffer; (p = static_cast<const char*>(std::memchr(p, '\n', buffer + read - p))); ++p) ++lines;
  WaitForSingleObject(process.get(), INFINITE);
  return lines;
}

ResticStatus count_line(const char*, size_t, void* context) {
  ++*static_cast<uint64_t*>(context);
  return ResticStatus::ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"--drain") {
    double t0 = now_ms();
    uint64_t lines = read_lines_directly(argv[2]);
    std::printf("{\"lines\": %llu, \"ms\": %.1f}\n", static_cast<unsigned long long>(lines), now_ms() - t0);
    return lines ? 0 : 1;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: runner_bench <restic.exe> <stand-in restic.exe> [runs]\n");
    return 2;
  }
  const std::wstring restic = argv[1], stand_in = argv[2];
  const int runs = argc > 3 ? _wtoi(argv[3]) : 10;

  start_directly(restic);  // warm the file cache
  double direct = 0, wrapped = 0;
  for (int i = 0; i < runs; ++i) {
    double t0 = now_ms();
    if (!start_directly(restic)) return 1;
    double t1 = now_ms();
    RunResult result;
    if (run_restic(as_u16(restic.c_str()), nullptr, u"version", nullptr, &result) != ResticStatus::ok) return 1;
    double t2 = now_ms();
    direct += t1 - t0;
    wrapped += t2 - t1;
  }

  SetEnvironmentVariableW(L"TARNWICK_STAND_IN", L"lines 200000");
  uint64_t lines = 0;
  RunControl control;
  control.line_sink = count_line;
  control.line_context = &lines;
  RunResult result;
  double t0 = now_ms();
  ResticStatus status = run_restic(as_u16(stand_in.c_str()), nullptr, u"ls", &control, &result);
  double elapsed = now_ms() - t0;
  double t1 = now_ms();
  uint64_t direct_lines = read_lines_directly(L"\"" + stand_in + L"\" ls");
  double direct_read = now_ms() - t1;
  if (status != ResticStatus::ok || lines != 200000 || direct_lines != 200000) return 1;

  std::printf(
      "{\"runs\": %d, \"direct_version_ms\": %.1f, \"run_restic_version_ms\": %.1f, \"overhead_ratio\": %.3f, "
      "\"sink_lines\": %llu, \"sink_ms\": %.1f, \"sink_lines_per_s\": %.0f, \"blocking_reader_ms\": %.1f, "
      "\"sink_ratio\": %.3f}\n",
      runs, direct / runs, wrapped / runs, wrapped / direct, static_cast<unsigned long long>(lines), elapsed,
      lines * 1000.0 / elapsed, direct_read, elapsed / direct_read);
  return 0;
}
