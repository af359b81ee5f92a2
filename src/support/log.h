// The log file (LogPath) and the lines for the host's log window.
#pragma once
#include <cstddef>

#include "config/settings.h"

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
void host_log(bool under_lock, const Repository* repository, const char16_t* format, ...);
void host_log_alias(bool under_lock, const char16_t* alias, const char16_t* format, ...);
// Hands the held lines, oldest first, to the registered delivery routine.
// Only where no lock is held: the entry points call it.
void deliver_held_host_lines();
// For background work already on a thread-pool thread: hands the line to the
// registered delivery routine on the calling thread.
void worker_host_log(const char16_t* alias, const char16_t* format, ...);

using HostLogSink = void (*)(const char16_t* text);
void set_host_log_sink(HostLogSink sink);

}  // namespace tarnwick
