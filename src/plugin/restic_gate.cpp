/*
 * Checks restic's path, then its version, then the repository's section, and stops at the first
 * problem, so one call shows at most one message.
 */
#include "plugin/restic_gate.h"

#include "config/paths.h"
#include "plugin/error_report.h"

namespace tarnwick {

ResticCheck check_restic_ready(const Settings& settings, const Repository& repository, CancelPollFunction cancel_poll,
                               void* cancel_context) noexcept {
  if (!is_absolute_path(settings.restic_exe)) {
    show_error(&repository, settings.restic_problem.empty() ? u"restic.exe not found." : settings.restic_problem.c_str());
    return ResticCheck::refused;
  }
  char16_t message[kVersionMessageCapacity];
  ResticCheck check =
      check_restic_version(settings.restic_exe.c_str(), cancel_poll, cancel_context, message, kVersionMessageCapacity);
  // Returns before `message` is looked at, so a cancel shows nothing.
  if (check == ResticCheck::cancelled) return check;
  // Text in `message` is what marks a refusal here, not the value of `check`.
  if (message[0]) {
    show_error(&repository, message);
    return ResticCheck::refused;
  }
  if (!repository.unusable.empty()) {
    show_error(&repository, repository.unusable.c_str());
    return ResticCheck::refused;
  }
  return ResticCheck::ready;
}

}  // namespace tarnwick
