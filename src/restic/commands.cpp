// The restic commands without a parser of another subsystem: version,
// repository id and versions search.
#include "restic/commands.h"

#include <new>

#include "restic/command_line.h"
#include "restic/output.h"
#include "restic/run.h"
#include "snapshots/versions.h"
#include "support/text.h"

namespace tarnwick {
namespace {

void copy_message(const RunResult& result, char16_t* message, size_t capacity) {
  if (message && capacity > 0) copy_truncated(message, capacity, result.message);
}

RunControl bounded(const RunControl* control, size_t limit) {
  RunControl copy = control ? *control : RunControl{};
  copy.output_limit = limit;
  return copy;
}

constexpr size_t kPatternCapacity = 9219;

}  // namespace

ResticStatus query_restic_version(const char16_t* restic_path, const RunControl* control, uint32_t* version,
                                  char16_t* message, size_t capacity) noexcept {
  if (message && capacity > 0) message[0] = 0;
  if (!version) return ResticStatus::invalid_argument;
  *version = 0;
  RunResult result;
  RunControl limited = bounded(control, kVersionOutputLimit);
  ResticStatus status = run_restic(restic_path, nullptr, u"--json version", &limited, &result);
  if (status != ResticStatus::ok) {
    copy_message(result, message, capacity);
    // Status 8 is kept for an answer that is not a JSON version: a program
    // stopped at the bound has given no answer at all.
    return status == ResticStatus::unexpected_output ? ResticStatus::restic_failed : status;
  }
  if (parse_restic_version(result.stdout_data, version)) return ResticStatus::ok;
  output_as_message(result.stdout_data, message, capacity);  // shown as "older than 0.17.0"
  return ResticStatus::unexpected_output;
}

ResticStatus read_repository_id(const char16_t* restic_path, const RepositoryAccess* access,
                                const RunControl* control, char* id, char16_t* message, size_t capacity) noexcept {
  if (message && capacity > 0) message[0] = 0;
  if (!access || !id) return ResticStatus::invalid_argument;
  id[0] = 0;
  RunResult result;
  RunControl limited = bounded(control, kConfigOutputLimit);
  ResticStatus status = run_restic(restic_path, access, u"cat config --json --no-lock", &limited, &result);
  if (status != ResticStatus::ok) {
    copy_message(result, message, capacity);
    return status;
  }
  return parse_repository_id(result.stdout_data, id) ? ResticStatus::ok : ResticStatus::unexpected_output;
}

ResticStatus find_versions(const char16_t* restic_path, const RepositoryAccess* access, const char* host_name,
                           const char16_t* path, const RunControl* control, std::string* output, char16_t* message,
                           size_t capacity) noexcept {
  if (message && capacity > 0) message[0] = 0;
  if (!access || !host_name || !path || !output) return ResticStatus::invalid_argument;
  output->clear();
  try {
    char restic_form[kResticPathCapacity];
    if (!to_restic_path(path, restic_form) || std::string_view(restic_form) == "/")
      return ResticStatus::invalid_argument;
    std::string pattern(kPatternCapacity, '\0');
    size_t length = make_find_pattern(restic_form, pattern.data(), pattern.size());
    if (length == 0) return ResticStatus::invalid_argument;
    pattern.resize(length);
    auto wide_pattern = to_utf16(pattern);
    auto wide_host = to_utf16(host_name);
    if (!wide_pattern || !wide_host || wide_host->empty()) return ResticStatus::invalid_argument;
    auto quoted_pattern = quote_argument(*wide_pattern);
    auto quoted_host = quote_argument(u"--host=" + *wide_host);
    if (!quoted_pattern || !quoted_host) return ResticStatus::out_of_memory;

    CollectedText collected;
    RunControl with_sink = control ? *control : RunControl{};
    with_sink.line_sink = collect_line;
    with_sink.line_context = &collected;
    std::u16string arguments = u"find --json --no-lock " + *quoted_host + u" " + *quoted_pattern;
    RunResult result;
    ResticStatus status = run_restic(restic_path, access, arguments.c_str(), &with_sink, &result);
    if (status != ResticStatus::ok) {
      copy_message(result, message, capacity);
      return status == ResticStatus::unexpected_output ? ResticStatus::out_of_memory : status;
    }
    collected.text.shrink_to_fit();
    *output = std::move(collected.text);
    return ResticStatus::ok;
  } catch (const std::bad_alloc&) {
    return ResticStatus::out_of_memory;
  }
}

}  // namespace tarnwick
