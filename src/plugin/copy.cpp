#include "plugin/copy.h"

#include <windows.h>

#include "config/config.h"
#include "config/restic_check.h"
#include "plugin/host.h"
#include "plugin/local_name.h"
#include "plugin/virtual_path.h"
#include "support/log.h"
#include "support/text.h"
#include "support/win_util.h"

namespace tarnwick {

int get_file(const char16_t* remote_name, const char16_t* local_name, int copy_flags, const RemoteInfo* info) {
  if (!remote_name || !remote_name[0] || !local_name || !local_name[0]) return kFileNotFound;
  if ((copy_flags & (kCopyResume | kCopyMove)) || (info && (info->attributes & FILE_ATTRIBUTE_DIRECTORY)))
    return kFileNotSupported;
  VirtualPath path;
  if (!parse_virtual_path(remote_name, &path) || path.kind != VirtualPath::repository || !path.rest[0])
    return kFileNotFound;
  if (!is_local_name_storable(local_name)) {
    log_line(u"Copy %ls refused: Windows cannot store a file named as in %ls", remote_name, local_name);
    return kFileWriteError;
  }
  DWORD attributes = GetFileAttributesW(as_wide(local_name));
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return kFileWriteError;
    if (!(copy_flags & kCopyOverwrite)) return kFileExists;
  }
  Settings settings;
  if (!apply_settings(settings)) return kFileNotFound;
  const Repository* repository = is_reserved_alias(path.alias) ? nullptr : find_repository(settings, path.alias);
  if (!repository) return kFileNotFound;
  if (!check_restic_ready(settings, *repository)) return kFileReadError;
  // Copying out of snapshots arrives with the snapshot views.
  return kFileNotFound;
}

}  // namespace tarnwick
