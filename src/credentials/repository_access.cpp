#include "credentials/credentials.h"
#include "credentials/password_cache.h"
#include "credentials/password_slots.h"

namespace tarnwick {

RepositoryAccess make_repository_access(const Repository& repository, const char16_t* credentials) noexcept {
  RepositoryAccess access;
  access.repository = repository.location.c_str();
  access.password = credentials;
  access.password_file = repository.PasswordFile.c_str();
  access.password_command = repository.PasswordCommand.c_str();
  access.environment = repository.environment.block();
  access.secret_access_key = credentials ? credentials + kSecretUnits : nullptr;
  access.options = repository.options.block();
  return access;
}

bool password_is_asked(const Repository& repository) noexcept {
  return repository.PasswordFile.empty() && repository.PasswordCommand.empty();
}

bool secret_key_is_asked(const Repository& repository) noexcept {
  return repository.environment.find(u"AWS_ACCESS_KEY_ID") != nullptr;
}

}  // namespace tarnwick
