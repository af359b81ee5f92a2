// ResticStatus: the result of every restic operation and operation callback.
#pragma once
#include <cstdint>

namespace tarnwick {

enum class ResticStatus : uint32_t {
  ok = 0,
  invalid_argument = 1,
  start_failed = 2,          // restic.exe could not be started
  out_of_memory = 3,
  wrong_password = 4,        // wrong password or no key found (exit 12)
  repository_not_found = 5,  // exit 10
  repository_locked = 6,     // exit 11
  restic_failed = 7,         // any other non-zero exit
  unexpected_output = 8,
  path_not_found = 9,
  local_write_failed = 10,
  timeout = 11,
  cancelled = 12,
  credentials_refused = 13,  // the S3 storage refused signature, key or token
};

// The names written to the log.
const char* status_name(ResticStatus status);

}  // namespace tarnwick
