// Copying files out of the tree (the host's FsGetFileW).
#pragma once
#include "plugin/wfx_interface.h"

namespace tarnwick {

int get_file(const char16_t* remote_name, const char16_t* local_name, int copy_flags, const RemoteInfo* info);

}  // namespace tarnwick
