#include "support/log.h"

#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

#include "support/path_syntax.h"
#include "support/text.h"
#include "support/win_util.h"

namespace tarnwick {
namespace {

constexpr size_t kLineUnits = 2048;
constexpr size_t kLineMaxCharacters = 2045;  // prefix and message, before CR LF
constexpr size_t kLineBytes = 6144;
constexpr size_t kHostLineUnits = 1024;
constexpr size_t kHeldLines = 16;  // two full rounds of the eight password slots

struct LogState {
  SRWLOCK lock = SRWLOCK_INIT;
  char16_t path[kPathCapacity] = {};
  bool folders_created = false;
};

LogState& state() {
  static LogState log;
  return log;
}

std::atomic<HostLogOpen> host_log_open{nullptr};
std::atomic<HostLogSink> host_log_sink{nullptr};

// Lines written under the process-wide lock wait here for a host call to
// deliver them with no lock held. Order of locks: the loader lock before the
// process-wide lock. The detach handler runs under the loader lock, takes the
// process-wide lock and waits for the password timer's callback; so nothing
// holding the process-wide lock, and nothing in that callback, may ask for
// the loader lock. Posting a line to a work item would (its library
// reference), so these lines are only copied here, under a lock of their own
// that is taken last and around nothing else.
struct HeldLines {
  SRWLOCK lock = SRWLOCK_INIT;
  char16_t text[kHeldLines][kHostLineUnits] = {};
  size_t count = 0;
  std::atomic<size_t> waiting{0};  // count, readable without the lock
};

HeldLines& held_lines() {
  static HeldLines lines;
  return lines;
}

void hold_line(const char16_t* line, size_t length) {
  HeldLines& held = held_lines();
  ExclusiveLock guard(held.lock);
  if (held.count == kHeldLines) return;  // a host that has not called for a while misses the newest
  std::memcpy(held.text[held.count], line, (length + 1) * sizeof(char16_t));
  held.waiting.store(++held.count);
}

// Takes the oldest held line into `line`; false when none waits.
[[nodiscard]] bool take_held_line(char16_t (&line)[kHostLineUnits]) {
  HeldLines& held = held_lines();
  if (held.waiting.load() == 0) return false;
  ExclusiveLock guard(held.lock);
  if (held.count == 0) return false;
  std::memcpy(line, held.text[0], sizeof line);
  std::memmove(held.text[0], held.text[1], (held.count - 1) * sizeof held.text[0]);
  held.waiting.store(--held.count);
  return true;
}

// Creates every folder on the way to the log file, behind the drive root or
// behind the server and share of a UNC path. Failures are ignored: the open
// that follows decides.
void create_log_folders(const char16_t* path) {
  size_t length = u16_length(path);
  size_t last = length;
  for (size_t i = 0; i < length; ++i)
    if (is_separator(path[i])) last = i;
  if (last == length) return;
  char16_t folder[kPathCapacity];
  std::memcpy(folder, path, last * sizeof(char16_t));
  folder[last] = 0;
  size_t start = 0;
  if (last >= 2 && folder[1] == u':') {
    start = 3;
  } else if (is_separator(folder[0]) && is_separator(folder[1])) {
    int separators = 0;  // skip \\server\share
    for (start = 2; start < last && separators < 2; ++start)
      if (is_separator(folder[start])) ++separators;
  }
  for (size_t i = start; i < last; ++i) {
    if (is_separator(folder[i])) {
      char16_t saved = folder[i];
      folder[i] = 0;
      CreateDirectoryW(as_wide(folder), nullptr);
      folder[i] = saved;
    }
  }
  CreateDirectoryW(as_wide(folder), nullptr);
}

// One entry is one line, whatever text it quotes: a CR or LF inside becomes
// a visible \r or \n, so no text can pose as an entry of its own. Copies at
// most `room` units and never splits an escape.
size_t escape_line_breaks(const char16_t* text, char16_t* out, size_t room) {
  size_t n = 0;
  for (; *text; ++text) {
    const bool line_break = *text == u'\r' || *text == u'\n';
    if (n + (line_break ? 2 : 1) > room) break;
    if (line_break) {
      out[n++] = u'\\';
      out[n++] = *text == u'\r' ? u'r' : u'n';
    } else {
      out[n++] = *text;
    }
  }
  out[n] = 0;
  return n;
}

size_t format_host_line(char16_t* out, const char16_t* alias, const char16_t* format, va_list args) {
  size_t n = format_to(out, kHostLineUnits, u"[%ls] ", alias ? alias : u"");
  n += vformat_to(out + n, kHostLineUnits - n, format, args);
  return n;
}

void vhost_log(bool under_lock, const char16_t* alias, const char16_t* format, va_list args) {
  HostLogOpen open = host_log_open.load();
  if (!open || !open()) return;
  char16_t line[kHostLineUnits];
  size_t n = format_host_line(line, alias, format, args);
  if (under_lock) {
    hold_line(line, n);
    return;
  }
  if (HostLogSink sink = host_log_sink.load()) sink(line);
}

}  // namespace

void set_log_path(const char16_t* text) {
  char16_t expanded[kPathCapacity] = {};
  if (text && text[0]) {
    DWORD needed = ExpandEnvironmentStringsW(as_wide(text), as_wide(expanded), kPathCapacity);
    if (needed == 0 || needed > kPathCapacity || !is_absolute_path(expanded)) expanded[0] = 0;
  }
  LogState& log = state();
  ExclusiveLock guard(log.lock);
  if (std::u16string_view(log.path) != std::u16string_view(expanded)) {
    copy_truncated(log.path, kPathCapacity, expanded);
    log.folders_created = false;
  }
}

void log_line(const char16_t* format, ...) {
  if (!format) return;
  LogState& log = state();
  ExclusiveLock guard(log.lock);
  if (!log.path[0]) return;

  SYSTEMTIME now;
  GetLocalTime(&now);
  char16_t line[kLineUnits];
  size_t n = format_to(line, kLineMaxCharacters + 1, u"%04u-%02u-%02u %02u:%02u:%02u.%03u [pid %lu tid %lu] ",
                       unsigned{now.wYear}, unsigned{now.wMonth}, unsigned{now.wDay}, unsigned{now.wHour},
                       unsigned{now.wMinute}, unsigned{now.wSecond}, unsigned{now.wMilliseconds},
                       static_cast<unsigned long>(GetCurrentProcessId()),
                       static_cast<unsigned long>(GetCurrentThreadId()));
  char16_t message[kLineUnits];
  va_list args;
  va_start(args, format);
  vformat_to(message, kLineMaxCharacters + 1 - n, format, args);
  va_end(args);
  n += escape_line_breaks(message, line + n, kLineMaxCharacters - n);
  // Never end the line inside a surrogate pair.
  if (n > 0 && line[n - 1] >= 0xD800 && line[n - 1] <= 0xDBFF) --n;
  line[n++] = u'\r';
  line[n++] = u'\n';

  char bytes[kLineBytes];
  int length = WideCharToMultiByte(CP_UTF8, 0, as_wide(line), static_cast<int>(n), bytes, sizeof bytes, nullptr,
                                   nullptr);
  if (length <= 0) return;

  if (!log.folders_created) {
    create_log_folders(log.path);
    log.folders_created = true;
  }
  UniqueFileHandle file(CreateFileW(as_wide(log.path), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    log.folders_created = false;
    return;
  }
  DWORD written = 0;
  WriteFile(file.get(), bytes, static_cast<DWORD>(length), &written, nullptr);
}

bool log_enabled() {
  LogState& log = state();
  SharedLock guard(log.lock);
  return log.path[0] != 0;
}

void get_log_path(char16_t* out, size_t capacity) {
  LogState& log = state();
  SharedLock guard(log.lock);
  copy_truncated(out, capacity, log.path);
}

void host_log(bool under_lock, const char16_t* alias, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  vhost_log(under_lock, alias, format, args);
  va_end(args);
}

void deliver_held_host_lines() {
  char16_t line[kHostLineUnits];
  while (take_held_line(line))
    if (HostLogSink sink = host_log_sink.load()) sink(line);
}

void worker_host_log(const char16_t* alias, const char16_t* format, ...) {
  HostLogSink sink = host_log_sink.load();
  if (!sink) return;
  char16_t line[kHostLineUnits];
  va_list args;
  va_start(args, format);
  format_host_line(line, alias, format, args);
  va_end(args);
  sink(line);
}

void set_host_log_window(HostLogOpen open, HostLogSink sink) {
  host_log_sink.store(sink);
  host_log_open.store(open);
}

void set_host_log_sink(HostLogSink sink) { host_log_sink.store(sink); }

}  // namespace tarnwick
