#include "plugin/listing.h"

#include "config/config.h"
#include "config/restic_check.h"
#include "plugin/find_list.h"
#include "support/log.h"

namespace tarnwick {

HANDLE list_repository_path(const char16_t* host_path, const VirtualPath& path, WIN32_FIND_DATAW* record) {
  Settings settings;
  (void)apply_settings(settings);
  const Repository* repository = is_reserved_alias(path.alias) ? nullptr : find_repository(settings, path.alias);
  if (!repository) {
    log_line(u"List %ls: no repository alias '%ls' in %ls", host_path, path.alias, settings.ini_path.c_str());
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  log_line(u"List %ls", host_path);
  if (!check_restic_ready(settings, *repository)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Listing inside a repository arrives with the snapshot views.
  SetLastError(ERROR_PATH_NOT_FOUND);
  return INVALID_HANDLE_VALUE;
}

}  // namespace tarnwick
