// The restic commands without a snapshot parser: version and repository id.
#include "restic/commands.h"

#include <new>

#include "restic/command_line.h"
#include "restic/output.h"
#include "restic/run.h"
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

}  // namespace tarnwick
