#include "plugin/resolve.h"

#include <windows.h>

#include "config/config.h"
#include "credentials/password_cache.h"
#include "snapshots/background.h"
#include "snapshots/listing_cache.h"
#include "snapshots/restic_listing.h"
#include "snapshots/snapshot_list.h"
#include "support/log.h"

namespace tarnwick {

ResticStatus resolve_repository_path(const OperationContext& context, std::u16string_view rest, bool want_listing,
                                     PathResolution* resolution, bool typed) noexcept {
  const Settings& settings = *context.settings;
  const Repository& repository = *context.repository;
  char separator = effective_csv_separator(settings);
  *resolution = PathResolution{};

  if (context.from_cache) {
    uint64_t age_ms = 0;
    if (CacheRead<SnapshotList> list = get_cached_list(repository, settings.SnapshotTimeFormat, &age_ms)) {
      ResticStatus status = resolve_view_path(list.get(), rest, want_listing, separator, resolution);
      list.reset();
      if (status != ResticStatus::ok) return status;
      if (resolution->kind == ResolutionKind::snapshot) return ResticStatus::ok;
      // A name the list lacks may be a host, tag or snapshot made after it was
      // read, or one file managers ask for in every folder (desktop.ini,
      // Thumbs.db), which could be a host or tag name as well. Only a folder
      // the user typed waits for restic to read the list afresh (not again
      // within a few seconds of the last read); the others are not found, and
      // a newer list comes from the background as for any listing.
      bool found = resolution->kind != ResolutionKind::not_found;
      bool newer_may_hold = !found && could_resolve_view_path(rest, settings.SnapshotTimeFormat.c_str());
      if (!(newer_may_hold && typed && age_ms >= kNotFoundRereadMs)) {
        uint64_t threshold_ms = uint64_t{settings.SnapshotListRefreshSeconds} * 1000;
        if ((found || newer_may_hold) && age_ms >= threshold_ms)
          start_list_refresh(repository, settings.restic_exe.c_str(), settings.SnapshotTimeFormat, threshold_ms,
                             recall_remembered_credentials);
        return ResticStatus::ok;
      }
      log_line(u"Snapshots of '%ls': the folder typed is not in the list read %llu s ago; it is read again",
               repository.alias.c_str(), static_cast<unsigned long long>(age_ms / 1000));
      *resolution = PathResolution{};
    }
  }

  uint64_t started = GetTickCount64();
  SnapshotList* list = nullptr;
  ResticStatus status = list_snapshots(settings.restic_exe.c_str(), context.access, context.run_control,
                                       settings.SnapshotTimeFormat.c_str(), &list, context.message,
                                       context.message_capacity);
  if (status != ResticStatus::ok) return status;
  auto count = static_cast<unsigned>(snapshot_list_count(list));
  log_line(u"Snapshots of '%ls': %u", repository.alias.c_str(), count);
  host_log(false, repository.alias.c_str(), u"Snapshot list read: %u snapshots, %.1f s", count,
           static_cast<double>(GetTickCount64() - started) / 1000.0);
  status = resolve_view_path(list, rest, want_listing, separator, resolution);
  store_list(repository, settings.SnapshotTimeFormat, list, context.generation);
  return status;
}

}  // namespace tarnwick
