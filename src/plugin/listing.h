// Listings below a repository.
#pragma once
#include <windows.h>

#include "plugin/virtual_path.h"

namespace tarnwick {

HANDLE list_repository_path(const char16_t* host_path, const VirtualPath& path, WIN32_FIND_DATAW* record);

}  // namespace tarnwick
