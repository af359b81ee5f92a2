// Running an operation with the credentials of a repository.
#pragma once
#include <cstddef>

#include "credentials/operation.h"

namespace tarnwick {

ResticStatus with_repository_credentials(const Settings& settings, const Repository& repository,
                                         const RunControl& run_control, Operation operation, void* state,
                                         char16_t* message, size_t message_capacity);

// Borrowed views into `repository` and `credentials` (1024 units).
RepositoryAccess make_repository_access(const Repository& repository, const char16_t* credentials);

}  // namespace tarnwick
