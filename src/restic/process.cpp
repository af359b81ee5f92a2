/*
 * Starts restic as a hidden child process and ends it again. start_logged_run builds the
 * environment, logs the command line and calls start_restic_process, which repeats start_process
 * when needed and leaves the error code in the thread's last error. start_process makes the pipes
 * and a job object, creates the child suspended, settles its job and only then resumes it. The
 * handles a run needs move into its ResticProcess; the others close on return. end_process_tree
 * ends the job, or the process alone when that fails.
 */
#include "restic/process.h"

#include <memory>
#include <new>

#include "restic/command_line.h"
#include "restic/run.h"
#include "support/log.h"
#include "support/path_syntax.h"
#include "support/text.h"

namespace tarnwick {
namespace {

constexpr DWORD kStdoutPipeBuffer = 1048576;
constexpr DWORD kEndWaitMs = 5000;
constexpr size_t kSystemTextCapacity = 256;

[[nodiscard]] bool read_exactly(HANDLE file, void* buffer, DWORD size) {
  DWORD read = 0;
  // ReadFile also succeeds at the end of a file with fewer bytes than asked, so the count is
  // compared: a 10-byte file fails the 64-byte header read.
  return ReadFile(file, buffer, size, &read, nullptr) && read == size;
}

// A PE image: "MZ", a positive offset at 60, and "PE\0\0" there.
[[nodiscard]] bool is_windows_program(HANDLE file) {
  unsigned char header[64];
  if (!read_exactly(file, header, sizeof header) || header[0] != 'M' || header[1] != 'Z') return false;
  // The offset is little-endian: bytes 80 01 00 00 give 0x180 = 384. The last byte is widened to
  // unsigned before the shift because an int would overflow from 0x80 on; such an offset turns
  // negative and is refused.
  int32_t offset = static_cast<int32_t>(header[60] | header[61] << 8 | header[62] << 16 |
                                        static_cast<uint32_t>(header[63]) << 24);
  if (offset <= 0) return false;
  LARGE_INTEGER position;
  position.QuadPart = offset;
  if (!SetFilePointerEx(file, position, nullptr, FILE_BEGIN)) return false;
  unsigned char signature[4];
  return read_exactly(file, signature, sizeof signature) && signature[0] == 'P' && signature[1] == 'E' &&
         signature[2] == 0 && signature[3] == 0;
}

// The list must be torn down before its memory goes, so this deleter may own only a list that was
// initialized successfully.
struct AttributeListDeleter {
  void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
    DeleteProcThreadAttributeList(list);
    ::operator delete(list);
  }
};
using UniqueAttributeList = std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, AttributeListDeleter>;

// The child inherits exactly `handles`; with a job it is created inside it.
// Both arrays are read by CreateProcessW, so they must outlive the list.
UniqueAttributeList make_attribute_list(HANDLE* handles, size_t count, HANDLE* job) {
  const DWORD attribute_count = job ? 2 : 1;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, attribute_count, 0, &size);
  auto* list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(::operator new(size, std::nothrow));
  if (!list) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (!InitializeProcThreadAttributeList(list, attribute_count, 0, &size)) {
    DWORD error = GetLastError();
    ::operator delete(list);
    SetLastError(error);
    return nullptr;
  }
  UniqueAttributeList owned(list);
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                 nullptr, nullptr))
    return nullptr;
  // Where the system has no job list, the process is assigned right after it starts instead.
  if (job) UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, job, sizeof(HANDLE), nullptr, nullptr);
  return owned;
}

// A job that ends every process in it when its last handle closes; none when
// it cannot be made (the thread's last error says why).
UniqueKernelHandle make_kill_on_close_job() {
  UniqueKernelHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  // Without this limit, closing the job would leave its processes running, so a job that does not
  // take it is given up.
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return UniqueKernelHandle();
  return job;
}

[[nodiscard]] bool is_in_job(HANDLE process, HANDLE job) {
  BOOL in_job = FALSE;
  return IsProcessInJob(process, job, &in_job) && in_job;
}

void log_outside_job(DWORD error) {
  log_line(u"  restic runs outside a job object (Windows error %lu): processes it starts may outlive it",
           static_cast<unsigned long>(error));
}

}  // namespace

void format_start_error(const char16_t* path, unsigned long error, char16_t* message, size_t capacity) noexcept {
  if (!message || capacity == 0) return;
  if (!path) path = u"";
  wchar_t text[kSystemTextCapacity] = {};
  DWORD_PTR inserts[9];
  // System messages may hold inserts such as %1 for the program's name. Each of the nine slots
  // points to the path, so an insert up to %9 finds a string.
  for (auto& insert : inserts) insert = reinterpret_cast<DWORD_PTR>(path);
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr, error, 0, text,
                           kSystemTextCapacity, reinterpret_cast<va_list*>(inserts));
  // FormatMessageW returns the length without the NUL, and 0 on failure. Trailing line ends are
  // cut so that the error number follows on the same line; with no text left, the number stands
  // alone.
  if (n >= kSystemTextCapacity) n = kSystemTextCapacity - 1;
  while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' ')) --n;
  text[n] = 0;
  if (n > 0)
    format_to(message, capacity, u"Cannot start %ls: %ls (Windows error %lu)", path, as_u16(text), error);
  else
    format_to(message, capacity, u"Cannot start %ls (Windows error %lu).", path, error);
  log_line(u"  %ls", message);
}

bool check_windows_program(const char16_t* path, char16_t* message, size_t capacity) noexcept {
  if (!path || !is_absolute_path(path)) {
    format_start_error(path, ERROR_BAD_PATHNAME, message, capacity);
    return false;
  }
  UniqueFileHandle file(CreateFileW(as_wide(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return true;  // the start reports why
  if (is_windows_program(file.get())) return true;
  char16_t local[512];
  if (!message || capacity == 0) message = local, capacity = 512;
  format_to(message, capacity, u"Cannot start %ls: it is not a Windows program.", path);
  log_line(u"  %ls", message);
  return false;
}

namespace {

// Makes one attempt. `started` is touched only after CreateProcessW has succeeded, and from there
// on nothing returns false, so a failed attempt leaves it as it was and can be repeated.
[[nodiscard]] bool start_process(const char16_t* command_line, const char16_t* environment, HANDLE stdout_file,
                                 ResticProcess& started) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // The write ends stay local and close when this function returns. If this process kept one open,
  // a read would never see the end of the pipe after restic had gone. With `stdout_file`,
  // stdout_read stays empty.
  UniqueFileHandle stdout_read, stdout_write, stderr_read, stderr_write;
  // The child gets an inheritable copy of the caller's file; the caller's own handle stays as it is.
  const bool have_stdout =
      stdout_file ? DuplicateHandle(GetCurrentProcess(), stdout_file, GetCurrentProcess(), stdout_write.put(), 0, TRUE,
                                    DUPLICATE_SAME_ACCESS) != FALSE
                  : CreatePipe(stdout_read.put(), stdout_write.put(), &inheritable, kStdoutPipeBuffer) &&
                        SetHandleInformation(stdout_read.get(), HANDLE_FLAG_INHERIT, 0);
  if (!have_stdout || !CreatePipe(stderr_read.put(), stderr_write.put(), &inheritable, 0) ||
      !SetHandleInformation(stderr_read.get(), HANDLE_FLAG_INHERIT, 0))
    return false;
  UniqueFileHandle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                     OPEN_EXISTING, 0, nullptr));
  if (!input) return false;

  // The job exists before the process, so that restic runs in it from its first
  // instruction: a host that dies between the start and an assignment would
  // otherwise leave it running (or suspended) for ever.
  UniqueKernelHandle job = make_kill_on_close_job();
  const DWORD job_error = job ? 0 : GetLastError();
  HANDLE job_list[1] = {job.get()};
  // Each handle here must be inheritable. The list keeps other inheritable handles of this
  // process, such as those of a run starting at the same time, out of the child, which would hold
  // them open.
  HANDLE inherited[3] = {input.get(), stdout_write.get(), stderr_write.get()};
  UniqueAttributeList attributes = make_attribute_list(inherited, 3, job ? job_list : nullptr);
  if (!attributes) return false;

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = stdout_write.get();
  startup.StartupInfo.hStdError = stderr_write.get();
  startup.lpAttributeList = attributes.get();

  size_t length = u16_length(command_line);
  std::unique_ptr<wchar_t[]> writable(new (std::nothrow) wchar_t[length + 1]);  // CreateProcessW may write to it
  if (!writable) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  std::copy(command_line, command_line + length + 1, writable.get());

  PROCESS_INFORMATION info{};
  // Suspended, so that a job assignment below still comes before restic's first instruction.
  // EXTENDED_STARTUPINFO_PRESENT makes the attribute list count, and the Unicode flag says that
  // the environment is UTF-16.
  DWORD flags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  if (!CreateProcessW(nullptr, writable.get(), nullptr, nullptr, TRUE, flags,
                      const_cast<char16_t*>(environment), nullptr, &startup.StartupInfo, &info))
    return false;
  started.process.reset(info.hProcess);
  started.thread.reset(info.hThread);
  started.process_id = info.dwProcessId;
  // Either no job was made, or the process was created inside it, or the job list had no effect
  // and the process is assigned now. If that fails too, the job is dropped, so that an empty `job`
  // makes end_process_tree end the process directly.
  if (!job) {
    log_outside_job(job_error);
  } else if (!is_in_job(info.hProcess, job.get()) && !AssignProcessToJobObject(job.get(), info.hProcess)) {
    log_outside_job(GetLastError());
    job.reset();
  }
  started.job = std::move(job);
  ResumeThread(info.hThread);
  started.stdout_read = std::move(stdout_read);
  started.stderr_read = std::move(stderr_read);
  return true;
}

}  // namespace

bool start_restic_process(const char16_t* command_line, const char16_t* environment, ResticProcess& started,
                          HANDLE stdout_file) noexcept {
  // Under Wine, CreateProcessW now and then fails with ERROR_INTERNAL_ERROR
  // when other processes start at the same moment; a later try succeeds.
  constexpr int kStartAttempts = 3;
  // Waits 100 ms after the first ERROR_INTERNAL_ERROR and 200 ms after the second; the third is
  // final, and so is another error at once.
  for (int attempt = 1;; ++attempt) {
    if (start_process(command_line, environment, stdout_file, started)) return true;
    DWORD error = GetLastError();  // kept across the clean-up's CloseHandle calls
    if (error == ERROR_INTERNAL_ERROR && attempt < kStartAttempts) {
      Sleep(100 * attempt);
      continue;
    }
    // The caller builds its message from the last error, so a failure that set none is reported as
    // ERROR_GEN_FAILURE instead of 0.
    SetLastError(error ? error : ERROR_GEN_FAILURE);
    return false;
  }
}

namespace {

// This process's environment strings, freed on every way out.
struct EnvironmentStrings {
  wchar_t* block = GetEnvironmentStringsW();
  EnvironmentStrings() = default;
  EnvironmentStrings(const EnvironmentStrings&) = delete;
  EnvironmentStrings& operator=(const EnvironmentStrings&) = delete;
  ~EnvironmentStrings() {
    if (block) FreeEnvironmentStringsW(block);
  }
};

}  // namespace

ResticStatus start_logged_run(const char16_t* restic_path, const char16_t* command_line,
                              const RepositoryAccess* access, StartedRun& run, char16_t* message, size_t capacity,
                              HANDLE stdout_file) noexcept {
  const RepositoryAccess none;
  const RepositoryAccess& used = access ? *access : none;
  run.start_tick = tick_ms();
  {
    EnvironmentBlock environment;
    {
      EnvironmentStrings inherited;
      if (!build_restic_environment(used, as_u16(inherited.block), environment)) return ResticStatus::out_of_memory;
    }
    log_restic_run(command_line, access);
    bool ok = start_restic_process(command_line, environment.data(), run.process, stdout_file);
    DWORD error = GetLastError();
    // The child has its own copy by now, so the block is cleared whether the start worked or not,
    // after the error code has been saved.
    environment.clear();
    if (!ok) {
      format_start_error(restic_path, error, message, capacity);
      return ResticStatus::start_failed;
    }
  }
  run.process.thread.reset();
  // The view points into run.user_info, so the run must stay in place while the scan uses it.
  run.scan.hidden = std::string_view(
      run.user_info.data(), location_user_info(used.repository, run.user_info.data(), run.user_info.size()));
  return ResticStatus::ok;
}

void end_process_tree(ResticProcess& started) noexcept {
  if (!started.job || !TerminateJobObject(started.job.get(), 1)) TerminateProcess(started.process.get(), 1);
  // Termination is asynchronous, so the wait gives the process time to go. Its result is not
  // checked: the process may still exist on return.
  WaitForSingleObject(started.process.get(), kEndWaitMs);
}

}  // namespace tarnwick
