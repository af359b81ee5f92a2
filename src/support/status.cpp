/*
 * Turns a ResticStatus into a fixed English text; the returned pointers are string literals, so
 * they stay valid for the whole run and must not be freed.
 */
#include "support/status.h"

namespace tarnwick {

const char* status_name(ResticStatus status) {
  switch (status) {
    case ResticStatus::ok: return "OK";
    case ResticStatus::invalid_argument: return "invalid argument";
    case ResticStatus::start_failed: return "restic.exe could not be started";
    case ResticStatus::out_of_memory: return "out of memory";
    case ResticStatus::wrong_password: return "wrong password or no key found";
    case ResticStatus::repository_not_found: return "repository not found";
    case ResticStatus::repository_locked: return "repository locked";
    case ResticStatus::restic_failed: return "restic failed";
    case ResticStatus::unexpected_output: return "unexpected restic output";
    case ResticStatus::path_not_found: return "path not found";
    case ResticStatus::local_write_failed: return "local write failed";
    case ResticStatus::timeout: return "timeout";
    case ResticStatus::cancelled: return "cancelled";
    case ResticStatus::credentials_refused: return "credentials refused by the storage";
  }
  // Reached when the value matches no enumerator, for instance a number cast to ResticStatus. With
  // no default case above, compilers can warn when a new enumerator lacks its text.
  return "unknown";
}

}  // namespace tarnwick
