// The repository access restic runs with, made from a repository's settings.
#pragma once
#include "config/settings.h"
#include "restic/restic_types.h"

namespace tarnwick {

// Borrowed views into `repository` and `credentials` (kCredentialUnits: the
// password, then the S3 secret key from kSecretUnits on; may be null).
RepositoryAccess make_repository_access(const Repository& repository, const char16_t* credentials) noexcept;

}  // namespace tarnwick
