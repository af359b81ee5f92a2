/*
 * Decides what the properties command shows for a path in a snapshot, in two stages.
 * show_properties first turns down, without running restic, paths that are not at or below a
 * snapshot folder, then runs properties_operation with the repository's credentials. The operation
 * shows nothing itself: it leaves either a text or the show_versions flag in the
 * PropertiesRequest. After it has returned, show_properties opens the versions dialog or the
 * host's message box; if neither was set, the command ends silently with 0.
 */
#include "plugin/properties.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "config/config.h"
#include "credentials/credentials.h"
#include "plugin/apply_settings.h"
#include "plugin/error_report.h"
#include "plugin/host.h"
#include "plugin/listing.h"
#include "plugin/properties_dialog.h"
#include "plugin/resolve.h"
#include "plugin/restic_gate.h"
#include "plugin/versions_folder.h"
#include "plugin/virtual_path.h"
#include "snapshots/listing_cache.h"
#include "snapshots/paths_in_snapshot.h"
#include "snapshots/snapshot_info.h"
#include "support/log.h"
#include "support/text.h"
#include "support/win_util.h"

namespace tarnwick {
namespace {

// Carries the path into properties_operation and the outcome back out. `path` is borrowed, so the
// caller's VirtualPath has to outlive the operation.
struct PropertiesRequest {
  const char16_t* path;
  std::string text;  // UTF-8; empty: nothing to show
  bool show_versions = false;
};

// Reads the cached list only and never starts restic. Without a cached list or a description
// `text` stays as it was, empty here, and the user sees nothing.
void describe_cached_snapshot(const OperationContext& context, const char* snapshot_id, std::string* text) {
  uint64_t age_ms;
  CacheRead<SnapshotList> list = get_cached_list(*context.repository, context.settings->SnapshotTimeFormat, &age_ms);
  if (!list) return;
  UniqueText description = describe_snapshot(list.get(), snapshot_id);
  list.reset();
  if (description) *text = description.get();
}

// The text of the version named `name` in the versions folder of `parent`.
[[nodiscard]] ResticStatus describe_version_entry(const OperationContext& context, const VersionList& list, size_t index,
                                    const std::u16string& parent, std::string* text) {
  std::u16string_view file = last_component(parent);
  std::string file_name;
  // A file name over 259 units, or one that does not convert to UTF-8, is passed on as an empty
  // string instead of failing the request.
  if (!file.empty() && file.size() <= 259) file_name = to_utf8(file).value_or("");
  return describe_version(context, list, index, file_name.c_str(), text) ? ResticStatus::ok
                                                                          : ResticStatus::out_of_memory;
}

[[nodiscard]] ResticStatus properties_operation(const OperationContext& context, void* state) {
  auto& request = *static_cast<PropertiesRequest*>(state);
  PathResolution resolution;
  ResticStatus status = resolve_repository_path(context, request.path, false, &resolution);
  // A path that resolves to something other than a snapshot returns ok with the request untouched,
  // so nothing is shown.
  if (status != ResticStatus::ok || resolution.kind != ResolutionKind::snapshot) return status;
  const char* snapshot_id = resolution.snapshot_id;
  const std::u16string& inside = resolution.snapshot_path;
  // Empty or nothing but backslashes means the snapshot folder itself.
  if (inside.find_first_not_of(u'\\') == std::u16string::npos || resolution.unc_kind == UncKind::server_list) {
    describe_cached_snapshot(context, snapshot_id, &request.text);
    return ResticStatus::ok;
  }

  PathKind kind = PathKind::missing;
  SplitPath split;
  if (split_parent(inside, &split)) {
    VersionList versions;
    size_t index = 0;
    // The last component may name a version rather than something in the snapshot: in
    // "\docs\a.txt\x", "x" is looked up among the versions of "\docs\a.txt". Only path_not_found
    // goes on to the probes below; another error ends the operation.
    status = lookup_version_entry(context, snapshot_id, split.parent.c_str(), split.name.c_str(), false, &versions,
                                  &index);
    if (status == ResticStatus::ok) return describe_version_entry(context, versions, index, split.parent, &request.text);
    if (status != ResticStatus::path_not_found) return status;

    status = probe_path(context, snapshot_id, inside.c_str(), &kind);
    if (status != ResticStatus::ok) return status;
    if (kind == PathKind::missing) {
      PathKind parent_kind;
      status = probe_path(context, snapshot_id, split.parent.c_str(), &parent_kind);
      if (status != ResticStatus::ok) return status;
      // The snapshot lacks the name but its parent is a file, so the name can only be a version
      // entry. The lookup is repeated with its flag set, and only in this case.
      if (parent_kind == PathKind::file) {
        status = lookup_version_entry(context, snapshot_id, split.parent.c_str(), split.name.c_str(), true, &versions,
                                      &index);
        if (status == ResticStatus::ok)
          return describe_version_entry(context, versions, index, split.parent, &request.text);
        if (status != ResticStatus::path_not_found) return status;
      }
    }
  } else {
    status = probe_path(context, snapshot_id, inside.c_str(), &kind);
    if (status != ResticStatus::ok) return status;
  }
  // A folder shows the information of its whole snapshot. A path still missing here sets neither
  // result and still returns ok.
  if (kind == PathKind::folder) describe_cached_snapshot(context, snapshot_id, &request.text);
  if (kind == PathKind::file) request.show_versions = true;
  return ResticStatus::ok;
}

}  // namespace

int show_properties(HWND main_window, const char16_t* remote_name) {
  VirtualPath path;
  if (!parse_virtual_path(remote_name, &path) || path.kind != VirtualPath::Kind::repository || is_reserved_alias(path.alias))
    return 0;
  // Only at or below a snapshot folder: hosts/tags with three components,
  // ids/snapshots with two.
  std::u16string_view rest(path.rest);
  size_t components = 0;
  std::u16string_view first;
  // Counts components, skipping repeated and trailing backslashes: "\hosts\pc1\\latest\" gives
  // three, with "hosts" as the first.
  for (size_t i = 0; i < rest.size();) {
    while (i < rest.size() && rest[i] == u'\\') ++i;
    if (i >= rest.size()) break;
    size_t end = rest.find(u'\\', i);
    if (end == std::u16string_view::npos) end = rest.size();
    if (components++ == 0) first = rest.substr(i, end - i);
    i = end;
  }
  if (first.size() >= 16) return 0;
  bool by_group = iequals(first, u"hosts") || iequals(first, u"tags");
  bool by_snapshot = iequals(first, u"ids") || iequals(first, u"snapshots");
  // "hosts\pc1" has two components and stops here, while "ids\1a2b" has two and already names a
  // snapshot.
  if (!((by_group && components >= 3) || (by_snapshot && components >= 2))) return 0;

  Settings settings;
  if (!apply_settings(settings)) return 0;
  const Repository* repository = find_repository(settings, path.alias);
  if (!repository) return 0;
  HostRunControl run(remote_name, *repository);
  switch (check_restic_ready(settings, *repository, run.control.cancel_poll, run.control.cancel_context)) {
    case ResticCheck::ready: break;
    // A cancel is the user's own choice and is not reported as an error; a refusal has already
    // shown its message, so 1 is returned without another.
    case ResticCheck::cancelled: return 0;
    case ResticCheck::refused: return 1;
  }
  PropertiesRequest request{};
  request.path = path.rest;
  char16_t message[kMessageCapacity] = {};
  ResticStatus status = with_repository_credentials(settings, *repository, run.control, properties_operation,
                                                    &request, message, kMessageCapacity);
  if (status == ResticStatus::cancelled) return 0;
  if (status != ResticStatus::ok) {
    report_error(status, repository, message);
    return 1;
  }
  // The dialog works from the full remote name, not from `path.rest`, and its return value becomes
  // the result of the command.
  if (request.show_versions) return show_versions_dialog(main_window, remote_name);
  if (request.text.empty()) return 0;
  std::optional<std::u16string> text = to_utf16(request.text);
  HostConnection& h = host();
  // Text that does not convert to UTF-16, or a host without a request callback, means no box, and
  // still 0.
  if (text && h.request) {
    char16_t title[kNameCapacity];
    std::u16string_view name = last_component(remote_name);
    // When the remote name has no last component, the whole name serves as the title.
    copy_truncated(title, kNameCapacity, name.empty() ? std::u16string_view(remote_name) : name);
    wchar_t answer[4] = {};
    h.request(h.plugin_number, kRequestMessageBox, as_wide(title), as_wide(text->data()), answer, 4);
  }
  return 0;
}

}  // namespace tarnwick
