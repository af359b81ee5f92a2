/*
 * Decides from a repository's settings alone which secrets must be asked for; it does not prompt
 * itself.
 */
#include "credentials/credentials.h"

namespace tarnwick {

bool password_is_asked(const Repository& repository) noexcept {
  return repository.PasswordFile.empty() && repository.PasswordCommand.empty();
}

bool secret_key_is_asked(const Repository& repository) noexcept {
  return repository.environment.find(u"AWS_ACCESS_KEY_ID") != nullptr;
}

}  // namespace tarnwick
