// The restic runs whose output the snapshot parsers read: snapshots, ls and find.
#include "snapshots/restic_listing.h"

#include <chrono>
#include <new>

#include "restic/command_line.h"
#include "restic/commands.h"
#include "restic/output.h"
#include "restic/restic_path.h"
#include "restic/run.h"
#include "snapshots/folder_listing.h"
#include "snapshots/snapshot_index.h"
#include "snapshots/snapshot_list.h"
#include "snapshots/versions.h"
#include "support/text.h"

namespace tarnwick {
namespace {

void copy_message(const RunResult& result, char16_t* message, size_t capacity) {
  if (message && capacity > 0) copy_truncated(message, capacity, result.message);
}

// The current time as a FILETIME count (UTC): portable arithmetic on the
// system clock, which counts from 1970.
uint64_t now_filetime() {
  using namespace std::chrono;
  auto since_1970 = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  // A FILETIME counts steps of 100 ns from 1601: a microsecond is ten of them, and the constant is
  // the distance to 1970. One second after the start of 1970 gives 116444736010000000.
  return static_cast<uint64_t>(since_1970) * 10 + 116444736000000000ull;
}

// Travels through the run as the line context. It keeps the index's own status, which is finer
// than the ResticStatus a line sink can return.
struct IndexSink {
  SnapshotIndex* index;
  IndexStatus last;
};

[[nodiscard]] ResticStatus index_sink(const char* line, size_t length, void* context) noexcept {
  auto* sink = static_cast<IndexSink*>(context);
  sink->last = index_add_line(sink->index, line, length);
  // Every status other than ok and malformed becomes out_of_memory here; list_whole_snapshot
  // reports the exact one from `last`.
  switch (sink->last) {
    case IndexStatus::ok: return ResticStatus::ok;
    case IndexStatus::malformed: return ResticStatus::unexpected_output;
    default: return ResticStatus::out_of_memory;
  }
}

constexpr size_t kPatternCapacity = 9219;

}  // namespace

ResticStatus list_snapshots(const char16_t* restic_path, const RepositoryAccess* access, const RunControl* control,
                            const char* time_format, SnapshotList** list, char16_t* message,
                            size_t capacity) noexcept {
  if (message && capacity > 0) message[0] = 0;
  if (!access || !list) return ResticStatus::invalid_argument;
  *list = nullptr;
  // Taken before restic starts, so read_time does not claim to cover snapshots made while it ran.
  const uint64_t read_time = now_filetime();
  RunResult result;
  // A copy, so the limit set here does not reach the caller's control. Null stands for the
  // defaults.
  RunControl limited = control ? *control : RunControl{};
  limited.output_limit = kSnapshotsOutputLimit;
  ResticStatus status = run_restic(restic_path, access, u"snapshots --json --no-lock", &limited, &result);
  if (status != ResticStatus::ok) {
    copy_message(result, message, capacity);
    return status;
  }
  // Only a failed run fills `message`; when the output cannot be parsed it stays empty and the
  // status alone tells why.
  switch (parse_snapshot_list(result.stdout_data.data(), result.stdout_data.size(), time_format, list)) {
    case SnapshotParse::ok:
      (*list)->read_time = read_time;
      return ResticStatus::ok;
    case SnapshotParse::out_of_memory: return ResticStatus::out_of_memory;
    case SnapshotParse::invalid_time_format: return ResticStatus::invalid_argument;
    default: return ResticStatus::unexpected_output;
  }
}

ResticStatus list_folder_compact(const char16_t* restic_path, const RepositoryAccess* access,
                                 const char* snapshot_id, const char16_t* folder, const RunControl* control,
                                 CompactRecords* records, bool* exists_as_file, char16_t* message, size_t capacity,
                                 size_t limit) noexcept {
  if (message && capacity > 0) message[0] = 0;
  // The id must be checked before the command line is built, since it goes in there unquoted and
  // its conversion is dereferenced without a test. The folder is quoted instead, as its name may
  // contain spaces.
  if (!access || !usable_access(*access) || !records || !exists_as_file || !is_snapshot_id(snapshot_id))
    return ResticStatus::invalid_argument;
  records->clear();
  *exists_as_file = false;
  char path[kResticPathCapacity];
  if (!to_restic_path(folder, path)) return ResticStatus::invalid_argument;
  try {
    auto wide_path = to_utf16(path);
    if (!wide_path) return ResticStatus::invalid_argument;
    auto quoted = quote_argument(*wide_path);
    if (!quoted) return ResticStatus::out_of_memory;
    std::u16string arguments = u"ls --json --no-lock " + *to_utf16(snapshot_id) + u" " + *quoted;
    // Each line is read as it arrives: what is kept is the records, within
    // `limit`, never restic's whole text.
    FolderListingParser parser(path, records, limit);
    RunControl with_sink = control ? *control : RunControl{};
    // The lambda captures nothing and gets the parser through line_context, so the parser must
    // live until run_restic returns.
    with_sink.line_sink = [](const char* line, size_t length, void* context) noexcept {
      return static_cast<FolderListingParser*>(context)->add_line(std::string_view(line, length));
    };
    with_sink.line_context = &parser;
    RunResult result;
    ResticStatus status = run_restic(restic_path, access, arguments.c_str(), &with_sink, &result);
    // Tested before the run's status, so that a folder over the limit gets its own message
    // whatever status the run ended with.
    if (parser.too_large()) {
      // The limit is shown in MiB, rounded up: 1.5 MiB gives (1572864 + 1048575) >> 20 = 2.
      if (message && capacity > 0)
        format_to(message, capacity, kFolderTooLarge, static_cast<unsigned>((limit + (1u << 20) - 1) >> 20));
      return ResticStatus::out_of_memory;
    }
    // Lines that arrived before the failure have already become records. They are thrown away so
    // that part of a folder is not taken for the whole.
    if (status != ResticStatus::ok) {
      *records = CompactRecords();
      copy_message(result, message, capacity);
      return status;
    }
    // A successful run is not yet a successful listing: the parser has the last word on the status
    // and on whether the path is a file.
    return parser.finish(exists_as_file);
  } catch (const std::bad_alloc&) {
    *records = CompactRecords();
    return ResticStatus::out_of_memory;
  }
}

ResticStatus list_folder(const char16_t* restic_path, const RepositoryAccess* access, const char* snapshot_id,
                         const char16_t* folder, const RunControl* control, std::vector<FindData>* records,
                         bool* exists_as_file, char16_t* message, size_t capacity) noexcept {
  // Only `records` is checked here, because it is used before the call; list_folder_compact checks
  // the other arguments.
  if (!records) return ResticStatus::invalid_argument;
  records->clear();
  CompactRecords compact;
  ResticStatus status = list_folder_compact(restic_path, access, snapshot_id, folder, control, &compact,
                                            exists_as_file, message, capacity, kFolderRecordsLimit);
  if (status != ResticStatus::ok) return status;
  // The compact and the expanded records exist side by side for a moment, so this step can run out
  // of memory although the listing kept within its limit.
  try {
    *records = compact.expand_all();
  } catch (const std::exception&) {
    return ResticStatus::out_of_memory;
  }
  return ResticStatus::ok;
}

// Feeds each line of the recursive listing straight into the caller's index instead of collecting
// the text. On failure the index may hold some of the lines and has not been finished, so it must
// not be used for look-ups.
ResticStatus list_whole_snapshot(const char16_t* restic_path, const RepositoryAccess* access,
                                 const char* snapshot_id, const RunControl* control, SnapshotIndex* index,
                                 IndexStatus* index_status, char16_t* message, size_t capacity) noexcept {
  if (message && capacity > 0) message[0] = 0;
  if (!access || !usable_access(*access) || !is_snapshot_id(snapshot_id) || !index) return ResticStatus::invalid_argument;
  IndexSink sink{index, IndexStatus::ok};
  auto report = [&](IndexStatus value) {
    if (index_status) *index_status = value;
  };
  try {
    RunControl with_sink = control ? *control : RunControl{};
    with_sink.line_sink = index_sink;
    with_sink.line_context = &sink;
    std::u16string arguments = u"ls --json --no-lock " + *to_utf16(snapshot_id);
    RunResult result;
    ResticStatus status = run_restic(restic_path, access, arguments.c_str(), &with_sink, &result);
    if (status != ResticStatus::ok) {
      copy_message(result, message, capacity);
      // Lets the caller tell two failures apart: ok here means the index accepted the last line it
      // was given, so the run failed for another reason.
      report(sink.last);
      return status;
    }
  } catch (const std::bad_alloc&) {
    report(sink.last);
    return ResticStatus::out_of_memory;
  }
  // Reached only after a complete run, since no line may follow it. Any failure to finish is
  // returned as out_of_memory, with the exact value in `index_status`.
  IndexStatus finished = index_finish(index);
  report(finished);
  return finished == IndexStatus::ok ? ResticStatus::ok : ResticStatus::out_of_memory;
}

ResticStatus find_versions(const char16_t* restic_path, const RepositoryAccess* access, const char* host_name,
                           const char16_t* path, const RunControl* control, std::string* output, char16_t* message,
                           size_t capacity) noexcept {
  if (message && capacity > 0) message[0] = 0;
  if (!access || !host_name || !path || !output) return ResticStatus::invalid_argument;
  output->clear();
  try {
    char restic_form[kResticPathCapacity];
    // The top folder is refused: it has no name of its own to search for.
    if (!to_restic_path(path, restic_form) || std::string_view(restic_form) == "/")
      return ResticStatus::invalid_argument;
    std::string pattern(kPatternCapacity, '\0');
    size_t length = make_find_pattern(restic_form, pattern.data(), pattern.size());
    if (length == 0) return ResticStatus::invalid_argument;
    // Cut to the length written, or the rest of the zero-filled buffer would be converted and
    // quoted as part of the pattern.
    pattern.resize(length);
    auto wide_pattern = to_utf16(pattern);
    auto wide_host = to_utf16(host_name);
    if (!wide_pattern || !wide_host || wide_host->empty()) return ResticStatus::invalid_argument;
    auto quoted_pattern = quote_argument(*wide_pattern);
    // Option and name are quoted together, so that a host name with a space stays one argument.
    auto quoted_host = quote_argument(u"--host=" + *wide_host);
    if (!quoted_pattern || !quoted_host) return ResticStatus::out_of_memory;

    CollectedText collected;
    RunControl with_sink = control ? *control : RunControl{};
    with_sink.line_sink = collect_line;
    with_sink.line_context = &collected;
    std::u16string arguments = u"find --json --no-lock " + *quoted_host + u" " + *quoted_pattern;
    RunResult result;
    ResticStatus status = run_restic(restic_path, access, arguments.c_str(), &with_sink, &result);
    if (status != ResticStatus::ok) {
      copy_message(result, message, capacity);
      // Here unexpected_output is passed on as out_of_memory and other statuses unchanged.
      // `output` stays empty, as the text is moved into it only after success.
      return status == ResticStatus::unexpected_output ? ResticStatus::out_of_memory : status;
    }
    // Text gathered line by line can have spare capacity, which the move would hand to the caller
    // along with it.
    collected.text.shrink_to_fit();
    *output = std::move(collected.text);
    return ResticStatus::ok;
  } catch (const std::bad_alloc&) {
    return ResticStatus::out_of_memory;
  }
}

}  // namespace tarnwick
