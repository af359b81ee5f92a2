// The log file (LogPath) and the lines for the host's log window, which the
// plug-in registers at initialisation (set_host_log_window).
#pragma once
#include <cstddef>

#include "support/limits.h"

namespace tarnwick {

// Expands environment variables; a path that is not absolute afterwards, or
// too long, turns the log file off.
void set_log_path(const char16_t* text);
// One line with the date/time/pid/tid prefix, UTF-8, appended under the log lock.
// The format is that of vformat_to (support/text.h).
void log_line(const char16_t* format, ...);
[[nodiscard]] bool log_enabled();
void get_log_path(char16_t* out, size_t capacity);

// A line "[alias] message" for the host's log window, sent only while
// connected. With `under_lock` (for callers that hold the process-wide lock,
// and the password timer's callback) the line is held until the next host
// call delivers it, on the host's thread with no lock held.
void host_log(bool under_lock, const char16_t* alias, const char16_t* format, ...);
// Hands the held lines, oldest first, to the registered delivery routine.
// Only where no lock is held: the entry points call it.
void deliver_held_host_lines();
// For background work already on a thread-pool thread: hands the line to the
// registered delivery routine on the calling thread.
void worker_host_log(const char16_t* alias, const char16_t* format, ...);

// Writes one line to the host's log window (it checks the connection itself).
using HostLogSink = void (*)(const char16_t* text);
// Whether the host's log window takes lines now: the host is connected.
using HostLogOpen = bool (*)();
// Without both no line goes out.
void set_host_log_window(HostLogOpen open, HostLogSink sink);
// Only the sink, for tests that collect the lines.
void set_host_log_sink(HostLogSink sink);

}  // namespace tarnwick
