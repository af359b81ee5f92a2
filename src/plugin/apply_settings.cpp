#include "plugin/apply_settings.h"

#include "config/config.h"
#include "credentials/password_cache.h"
#include "plugin/host.h"
#include "snapshots/listing_cache.h"
#include "support/text.h"

namespace tarnwick {
namespace {

// A record cleared after memory ran out has not even the bare restic name.
[[nodiscard]] bool is_cleared(const Settings& settings) noexcept { return settings.restic_exe.empty(); }

}  // namespace

void apply_process_values(const Settings& settings) noexcept {
  // Applying a record cleared for lack of memory would switch password
  // expiry and the cache off; the values of the last load stay instead.
  if (is_cleared(settings)) return;
  set_password_timeout(settings.PasswordTimeoutSeconds, settings.PasswordTimeoutResetOnUse);
  set_cache_budget(cache_budget_bytes(settings.SnapshotCacheMB, sizeof(void*) == 4));
  host().connection_log.exchange(settings.ConnectionLog ? 1 : 0);
}

bool apply_settings(Settings& settings) noexcept {
  bool read = load_settings(settings);
  apply_process_values(settings);
  return read;
}

void load_root_name(char16_t* out, size_t capacity) noexcept {
  if (!out || capacity == 0) return;
  Settings settings;
  (void)apply_settings(settings);
  copy_truncated(out, capacity, settings.RootName.empty() ? std::u16string_view(kDefaultRootName) : settings.RootName);
  free_settings(settings);
}

}  // namespace tarnwick
