// The polling loop that drains restic's stdout and stderr (Windows).
#include <algorithm>
#include <cstdint>
#include <new>

#include "restic/process.h"

namespace tarnwick {
namespace {

constexpr DWORD kQuietWaitMs = 20;
constexpr uint64_t kCancelPollMs = 100;

// Bytes waiting in a pipe; false when the pipe has ended or failed.
[[nodiscard]] bool bytes_waiting(HANDLE pipe, DWORD& available) {
  available = 0;
  return PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) != 0;
}

// Appends one read of at most `limit` bytes to `buffer`, whose capacity never
// grows beyond `most` bytes (doubling would otherwise overshoot a bound by up
// to its own size). False when the pipe ended; `out_of_memory` when the
// buffer could not grow.
[[nodiscard]] bool read_into(HANDLE pipe, std::string& buffer, DWORD limit, DWORD& read, bool& out_of_memory,
               size_t most = SIZE_MAX) {
  size_t old = buffer.size();
  try {
    if (old + limit > buffer.capacity() && buffer.capacity() >= most / 2) {
      // reserve() itself would double; a fresh string takes exactly what is asked.
      std::string capped;
      capped.reserve(std::max<size_t>(most, old + limit));
      capped.assign(buffer);
      buffer.swap(capped);
    }
    buffer.resize(old + limit);
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
    return false;
  }
  read = 0;
  bool ok = ReadFile(pipe, buffer.data() + old, limit, &read, nullptr) && read > 0;
  buffer.resize(old + read);
  return ok;
}

// Reads stdout while it flows; with a bound, at most one byte beyond it, so
// that passing the bound shows without keeping more.
size_t drain_stdout_pass(HANDLE pipe, std::string& data, size_t bound, bool& open, bool& out_of_memory) {
  size_t pass = 0;
  while (pass < kPipePassLimit && data.size() <= bound) {
    DWORD available;
    if (!bytes_waiting(pipe, available)) {
      open = false;
      break;
    }
    if (available == 0) break;
    size_t room = bound - data.size() + 1;  // bound is at most SIZE_MAX - 1
    DWORD want = static_cast<DWORD>(std::min<size_t>({available, kPipeReadSize, room}));
    DWORD read;
    if (!read_into(pipe, data, want, read, out_of_memory, bound + 1)) {
      open = false;
      break;
    }
    pass += read;
  }
  return pass;
}

}  // namespace

size_t drain_stderr_pass(HANDLE pipe, std::string& kept, bool& open, bool& out_of_memory) noexcept {
  char scratch[kStderrScratchSize];
  size_t pass = 0;
  while (pass < kPipePassLimit) {
    DWORD available;
    if (!bytes_waiting(pipe, available)) {
      open = false;
      break;
    }
    if (available == 0) break;
    DWORD read = 0;
    bool ok;
    if (kept.size() < kStderrKept) {
      DWORD room = static_cast<DWORD>(std::min(kStderrKept - kept.size(), kPipeReadSize));
      ok = read_into(pipe, kept, std::min(available, room), read, out_of_memory);
    } else {
      // Beyond what is kept: read and drop, so restic never blocks on stderr.
      ok = ReadFile(pipe, scratch, std::min<DWORD>(available, sizeof scratch), &read, nullptr) && read > 0;
    }
    if (!ok) {
      open = false;
      break;
    }
    pass += read;
  }
  return pass;
}

ResticStatus capture_output(HANDLE process, HANDLE stdout_read, HANDLE stderr_read, const RunControl* control,
                            std::string& stdout_data, std::string& stderr_data, StderrScan& scan) noexcept {
  const uint64_t start = tick_ms();
  uint64_t last_poll = start;
  bool stdout_open = stdout_read != nullptr, stderr_open = stderr_read != nullptr;
  bool ended = false;
  const bool with_sink = control && control->line_sink;
  const size_t bound =
      !with_sink && control && control->output_limit ? std::min(control->output_limit, SIZE_MAX - 1) : SIZE_MAX - 1;
  while (true) {
    bool out_of_memory = false;
    size_t read = 0;
    if (stdout_open) read += drain_stdout_pass(stdout_read, stdout_data, bound, stdout_open, out_of_memory);
    if (stderr_open) read += drain_stderr_pass(stderr_read, stderr_data, stderr_open, out_of_memory);
    if (out_of_memory) return ResticStatus::out_of_memory;
    if (stdout_data.size() > bound) {
      std::string().swap(stdout_data);  // the memory goes back at once
      return ResticStatus::unexpected_output;
    }
    if (scan_stderr_for_refusal(stderr_data, scan)) return ResticStatus::credentials_refused;
    if (with_sink) {
      ResticStatus status = deliver_lines(stdout_data, *control, false);
      if (status != ResticStatus::ok) return status;
    }
    if (read == 0) {
      if (ended) return with_sink ? deliver_lines(stdout_data, *control, true) : ResticStatus::ok;
      if (WaitForSingleObject(process, kQuietWaitMs) == WAIT_OBJECT_0) {
        ended = true;
        continue;  // a final drain
      }
    }
    if (!control) continue;
    uint64_t now = tick_ms();
    if (control->time_limit_ms != 0 && now - start >= control->time_limit_ms) return ResticStatus::timeout;
    if (control->cancel_poll && now - last_poll >= kCancelPollMs) {
      last_poll = now;
      if (control->cancel_poll(control->cancel_context)) return ResticStatus::cancelled;
    }
  }
}

}  // namespace tarnwick
