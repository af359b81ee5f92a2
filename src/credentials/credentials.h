// Running an operation with the credentials of a repository.
#pragma once
#include <cstddef>

#include "credentials/operation.h"
#include "restic/repository_access.h"

namespace tarnwick {

// Asks, remembers and retries (at most three runs of `operation`). A listing
// gives the host's path as `listed_path`: for 2 s after a prompt of a listing
// was cancelled, a listing of the same path of the same repository is
// cancelled without asking (the host lists again right after a cancelled
// listing), with a line in the host's log window.
[[nodiscard]] ResticStatus with_repository_credentials(const Settings& settings, const Repository& repository,
                                         const RunControl& run_control, Operation operation, void* state,
                                         char16_t* message, size_t message_capacity,
                                         const char16_t* listed_path = nullptr) noexcept;

// The password is asked for unless PasswordFile or PasswordCommand gives it.
[[nodiscard]] bool password_is_asked(const Repository& repository) noexcept;
// The S3 secret key is asked for when the environment has AWS_ACCESS_KEY_ID.
[[nodiscard]] bool secret_key_is_asked(const Repository& repository) noexcept;

// Prompts through the host's request callback; false when cancelled or empty.
[[nodiscard]] bool ask_password(const Repository& repository, bool retry, const char16_t* note, char16_t* buffer,
                  size_t capacity) noexcept;
[[nodiscard]] bool ask_secret_key(const Repository& repository, bool refused, char16_t* buffer, size_t capacity) noexcept;
// Initialisation starts over: the next prompt is shown whatever was cancelled.
void forget_cancelled_prompt() noexcept;

}  // namespace tarnwick
