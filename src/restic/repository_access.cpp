/*
 * Fills a RepositoryAccess with pointers into a repository record and one credential buffer, so
 * both must outlive it and stay unchanged.
 */
#include "restic/repository_access.h"

namespace tarnwick {

RepositoryAccess make_repository_access(const Repository& repository, const char16_t* credentials) noexcept {
  RepositoryAccess access;
  access.repository = repository.location.c_str();
  access.password = credentials;
  access.password_file = repository.PasswordFile.c_str();
  access.password_command = repository.PasswordCommand.c_str();
  access.environment = repository.environment.block();
  // Null credentials skip the offset, which would otherwise yield a bogus non-null pointer.
  access.secret_access_key = credentials ? credentials + kSecretUnits : nullptr;
  access.options = repository.options.block();
  return access;
}

}  // namespace tarnwick
