/*
 * Translates between the virtual UNC folder and the share paths recorded in a snapshot.
 * parse_unc_path splits the requested path, find_share_line looks for a recorded line that fits,
 * and map_snapshot_path combines both into the path to use or a listing of servers or shares. The
 * split parts are views into the caller's text or the snapshot's paths, so they must not outlive
 * it.
 */
#include "snapshots/unc_paths.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "restic/restic_path.h"
#include "snapshots/folder_records.h"
#include "snapshots/views.h"
#include "support/path_syntax.h"
#include "support/text.h"

namespace tarnwick {
namespace {

// Calls `visit` for each share line of `paths` (at most kMaxShareLines) until it returns true.
template <typename Visit>
bool for_each_share_line(std::string_view paths, Visit visit) {
  // Counts share lines only, so ordinary paths do not use up the limit. list_share_names relies on
  // this bound for its fixed array.
  size_t seen = 0;
  while (!paths.empty() && seen < kMaxShareLines) {
    size_t end = paths.find('\n');
    std::string_view line = paths.substr(0, end);
    paths = end == std::string_view::npos ? std::string_view() : paths.substr(end + 1);
    ShareLine share_line;
    if (!parse_share_line(line, &share_line)) continue;
    ++seen;
    if (visit(share_line)) return true;
  }
  return false;
}

// An absent name matches everything, which lets one search serve "/UNC", a server and a share.
[[nodiscard]] bool name_matches(std::optional<std::string_view> wanted, std::string_view name, bool ignore_case) {
  if (!wanted) return true;
  return ignore_case ? iequals_ascii(*wanted, name) : *wanted == name;
}

}  // namespace

bool parse_share_line(std::string_view line, ShareLine* share_line) noexcept {
  SharePrefix prefix;
  if (!read_share_prefix(line, &prefix)) return false;
  if (share_line) *share_line = ShareLine{line, prefix.server, prefix.share, prefix.length};
  return true;
}

bool find_share_line(const Snapshot& snapshot, std::optional<std::string_view> server,
                     std::optional<std::string_view> share, ShareLine* found) noexcept {
  // The exact pass covers all lines before case is ignored: for server "nas", a later \\nas\data
  // wins over an earlier \\NAS\data.
  for (bool ignore_case : {false, true}) {
    bool matched = for_each_share_line(snapshot.paths, [&](const ShareLine& line) {
      if (!name_matches(server, line.server, ignore_case) || !name_matches(share, line.share, ignore_case))
        return false;
      if (found) *found = line;
      return true;
    });
    if (matched) return true;
  }
  return false;
}

bool parse_unc_path(std::string_view restic_path, UncPath* path) noexcept {
  if (restic_path.empty() || restic_path[0] != '/') return false;
  size_t end = component_end(restic_path, 1);
  if (end - 1 != 3 || !iequals_ascii(restic_path.substr(1, 3), "UNC")) return false;
  UncPath result;
  std::optional<std::string_view>* parts[] = {&result.server, &result.share};
  // For "/UNC/srv/data/x", `end` moves from 4 to 8 to 13, giving server "srv", share "data" and
  // rest "/x". An empty component leaves its part absent, so "/UNC/" is treated like "/UNC".
  for (auto* part : parts) {
    if (end >= restic_path.size()) break;
    size_t next = component_end(restic_path, end + 1);
    if (next > end + 1) *part = restic_path.substr(end + 1, next - end - 1);
    end = next;
  }
  result.rest = restic_path.substr(end);
  if (path) *path = result;
  return true;
}

// A path that already names a share has nothing to list and gives 0. The first spelling found is
// the one reported, and the sink must use the length, since the name is a view without its own
// NUL.
size_t list_share_names(const SnapshotList* list, const char* snapshot_id, std::string_view restic_path,
                        ShareNameSink sink, void* context) noexcept {
  const Snapshot* snapshot = find_snapshot(list, snapshot_id);
  UncPath path;
  if (!snapshot || !parse_unc_path(restic_path, &path) || path.share) return 0;
  std::string_view given[kMaxShareLines];
  size_t count = 0;
  for_each_share_line(snapshot->paths, [&](const ShareLine& line) {
    if (path.server && !iequals_ascii(*path.server, line.server)) return false;
    std::string_view name = path.server ? line.share : line.server;
    if (std::none_of(given, given + count, [&](std::string_view g) { return iequals_ascii(g, name); })) {
      given[count++] = name;
      if (sink) sink(name.data(), name.size(), context);
    }
    // False keeps the walk going through the remaining lines.
    return false;
  });
  return count;
}

// A path that needs no mapping, or whose snapshot or share is not found, also returns ok, with
// unc_kind left at none and snapshot_path unchanged.
ResticStatus map_snapshot_path(const SnapshotList* list, bool want_listing, PathResolution* resolution) noexcept {
  if (!resolution) return ResticStatus::invalid_argument;
  PathResolution& r = *resolution;
  r.unc_kind = UncKind::none;
  Timestamp time{};
  r.snapshot_time = find_snapshot_time(list, r.snapshot_id, &time) ? time.utc_filetime : 0;

  std::string restic_path, mapped;
  try {
    restic_path.resize(kResticPathCapacity);
    mapped.reserve(kResticPathCapacity);
  } catch (const std::bad_alloc&) {
    return ResticStatus::out_of_memory;
  }
  if (!to_restic_path(r.snapshot_path.c_str(), restic_path.data())) return ResticStatus::ok;
  // to_restic_path wrote into the full-size buffer; this cuts the string to the text before its
  // NUL.
  restic_path.resize(std::strlen(restic_path.c_str()));

  const Snapshot* snapshot = find_snapshot(list, r.snapshot_id);
  if (!snapshot) return ResticStatus::ok;
  if (restic_path == "/") {
    if (find_share_line(*snapshot, std::nullopt, std::nullopt, nullptr)) r.unc_kind = UncKind::snapshot_top;
    return ResticStatus::ok;
  }
  UncPath path;
  ShareLine line;
  if (!parse_unc_path(restic_path, &path) || !find_share_line(*snapshot, path.server, path.share, &line))
    return ResticStatus::ok;

  if (path.share) {
    // "/" + the share prefix as the snapshot's paths write it + the rest.
    mapped.append("/").append(line.line.substr(0, line.prefix_length)).append(path.rest);
    // The capacity includes the NUL, so the text may take one byte less.
    if (mapped.size() > kResticPathCapacity - 1) {
      r.unc_kind = UncKind::too_long;
      return ResticStatus::invalid_argument;
    }
    char16_t buffer[kPathBufferUnits];
    std::ptrdiff_t units = utf8_to_utf16(mapped, buffer, kPathBufferUnits);
    if (units < 0) return ResticStatus::invalid_argument;
    // Starts at 1 to keep the leading slash. "/UNC/nas/data/x" with the recorded line \\NAS\data
    // becomes /\\NAS\data\x, in the snapshot's own spelling.
    std::replace(buffer + 1, buffer + units, u'/', u'\\');
    try {
      r.snapshot_path.assign(buffer, static_cast<size_t>(units));
    } catch (const std::bad_alloc&) {
      return ResticStatus::out_of_memory;
    }
    r.unc_kind = UncKind::share_path;
    return ResticStatus::ok;
  }

  r.unc_kind = UncKind::server_list;
  if (want_listing) {
    // The first call only counts, to size the records; the second fills them. Both walk the same
    // unchanged list, so the room suffices for one record per name.
    size_t count = list_share_names(list, r.snapshot_id, restic_path, nullptr, nullptr);
    try {
      r.records.resize(std::max<size_t>(count, 1));
    } catch (const std::bad_alloc&) {
      return ResticStatus::out_of_memory;
    }
    FolderRecordBuilder builder{r.records.data(), 0, r.records.size(), r.snapshot_time};
    // The sink is a plain function pointer, so the lambda cannot capture and gets the builder
    // through `context`.
    list_share_names(
        list, r.snapshot_id, restic_path,
        [](const char* name, size_t length, void* context) {
          add_folder_record(static_cast<FolderRecordBuilder*>(context), name, length);
        },
        &builder);
    // Drops the slots the builder did not fill.
    r.records.resize(builder.count);
  }
  return ResticStatus::ok;
}

}  // namespace tarnwick
