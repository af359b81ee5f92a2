// restic restore with its JSON lines read as they come (Windows).
#include "restic/restore.h"

#include <new>
#include <string>

#include "restic/command_line.h"
#include "restic/output.h"
#include "restic/restic_path.h"
#include "restic/run.h"
#include "support/text.h"

namespace tarnwick {
namespace {

// Both pointers refer to objects of the caller that must live until run_restic returns.
struct LineContext {
  RestoreProgress* progress;
  const RestoreRequest* request;
};

// No exception may leave this callback, so a failed allocation becomes a status, which ends the
// delivery of lines. on_line is told only after the progress has taken in the line.
ResticStatus take_line(const char* line, size_t length, void* context) noexcept {
  try {
    auto& lines = *static_cast<LineContext*>(context);
    read_restore_line(std::string_view(line, length), *lines.progress);
    if (lines.request->on_line) lines.request->on_line(lines.request->line_context);
    return ResticStatus::ok;
  } catch (const std::bad_alloc&) {
    return ResticStatus::out_of_memory;
  }
}

[[nodiscard]] ResticStatus restore(const RestoreRequest& request, const RunControl& control,
                                   RestoreProgress* progress, char16_t* message, size_t capacity) {
  char restic_form[kResticPathCapacity];
  if (!to_restic_path(request.folder, restic_form)) return ResticStatus::invalid_argument;
  std::string source = request.snapshot_id;
  // Snapshot "ab12" with folder "\data" becomes "ab12:/data"; for the root the id stands alone.
  if (std::string_view(restic_form) != "/") source += ":" + std::string(restic_form);
  auto wide_source = to_utf16(source);
  if (!wide_source) return ResticStatus::invalid_argument;
  auto quoted_source = quote_argument(*wide_source);
  auto quoted_target = quote_argument(request.target);
  if (!quoted_source || !quoted_target) return ResticStatus::out_of_memory;
  std::u16string arguments = u"restore --no-lock --json --verbose=2 " + *quoted_source + u" --target " + *quoted_target;
  if (request.include) {
    auto pattern = to_utf16(request.include);
    if (!pattern) return ResticStatus::invalid_argument;
    auto quoted_pattern = quote_argument(*pattern);
    if (!quoted_pattern) return ResticStatus::out_of_memory;
    arguments += u" --include " + *quoted_pattern;
  }

  LineContext lines{progress, &request};
  // The copy keeps the caller's time limit and callbacks but replaces its line sink, since stdout
  // is read here.
  RunControl run_control = control;
  run_control.line_sink = take_line;
  run_control.line_context = &lines;
  RunResult result;
  ResticStatus status = run_restic(request.restic_path, request.access, arguments.c_str(), &run_control, &result);
  // restic writes its errors, each naming its item, on stderr.
  std::string_view errors(result.stderr_data);
  // Stderr is kept only up to this bound, so reaching it means that later errors may be lost and
  // the last line may be incomplete.
  progress->errors_cut = errors.size() >= kStderrKept;
  while (!errors.empty()) {
    // Without a line feed `end` is npos: substr then takes the whole rest, and the loop ends after
    // it. This runs whatever the status, so a failed restore still records its errors.
    size_t end = errors.find('\n');
    std::string_view line = errors.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    read_restore_line(line, *progress);
    errors.remove_prefix(end == std::string_view::npos ? errors.size() : end + 1);
  }
  copy_truncated(message, capacity, result.message);
  return status;
}

}  // namespace

// Checks the request before anything starts and turns a failed allocation into a status. The
// message is emptied first, so it stays empty when the arguments are refused. An empty folder is
// accepted and means the root, but a null one is not.
ResticStatus restore_files(const RestoreRequest& request, const RunControl& control, RestoreProgress* progress,
                           char16_t* message, size_t capacity) noexcept {
  char16_t local[512];
  if (!message || capacity == 0) message = local, capacity = 512;
  message[0] = 0;
  if (!has_text(request.restic_path) || !request.access || !usable_access(*request.access) ||
      !is_snapshot_id(request.snapshot_id) || !request.folder || !has_text(request.target) || !progress)
    return ResticStatus::invalid_argument;
  try {
    return restore(request, control, progress, message, capacity);
  } catch (const std::bad_alloc&) {
    return ResticStatus::out_of_memory;
  }
}

}  // namespace tarnwick
