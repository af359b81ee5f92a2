// The contract between with_repository_credentials and the operations it runs.
#pragma once
#include <cstddef>
#include <cstdint>

#include "config/settings.h"
#include "restic/restic_types.h"

namespace tarnwick {

struct OperationContext {
  const Settings* settings;
  const Repository* repository;
  const RepositoryAccess* access;
  int from_cache;               // 1: remembered credentials, already accepted once
  const RunControl* run_control;
  uint64_t generation;          // the listing cache's forget counter at the start
  char16_t* message;            // emptied before each attempt; restic's message
  size_t message_capacity;
};

using Operation = ResticStatus (*)(const OperationContext& context, void* state);

}  // namespace tarnwick
