// Tarnwick.ini into Settings: location, global keys, [Repositories] and the
// gathering of [Repository: alias] sections.
#include <new>
#include <unordered_map>

#include "config/config.h"
#include "config/ini.h"
#include "config/paths.h"
#include "config/repository_section.h"
#include "config/restic_check.h"
#include "support/mask.h"
#include "support/text.h"
#include "support/time_format.h"

namespace tarnwick {
namespace {

constexpr std::u16string_view kIniName = u"Tarnwick.ini";
constexpr std::u16string_view kRepositoryPrefix = u"Repository:";
// The three %ls are filled in order by check_locations: the alias, the masked location and the INI
// path. Each percent sign meant for the reader is doubled because the text passes through
// format_u16.
constexpr const char16_t* kUserInfoNeedsEscapes =
    u"%ls=%ls (set in [Repositories] of %ls) has a user name or password restic cannot read: write / ? # and a "
    u"%% that starts no escape in it %%-encoded, as %%2F %%3F %%23 %%25 (an @ in the path after a port as %%40).";

// The global keys; each counts at its first occurrence only.
enum GlobalKey : uint32_t {
  // Each key has its own bit, so parse_entries can keep the set of keys already met in a single
  // uint32_t.
  kRootName = 1u << 0,
  kPasswordTimeoutSeconds = 1u << 1,
  kPasswordTimeoutResetOnUse = 1u << 2,
  kSnapshotTimeFormat = 1u << 3,
  kCsvSeparator = 1u << 4,
  kConnectionLog = 1u << 5,
  kSnapshotListRefreshSeconds = 1u << 6,
  kSnapshotCacheMB = 1u << 7,
  kLogPath = 1u << 8,
};

struct GlobalKeyName {
  std::u16string_view name;
  GlobalKey key;
};
// LogPath is absent because it is read from [Logging]; parse_entries handles it apart from this
// table.
constexpr GlobalKeyName kSettingsKeys[] = {
    {u"RootName", kRootName},
    {u"PasswordTimeoutSeconds", kPasswordTimeoutSeconds},
    {u"PasswordTimeoutResetOnUse", kPasswordTimeoutResetOnUse},
    {u"SnapshotTimeFormat", kSnapshotTimeFormat},
    {u"CsvSeparator", kCsvSeparator},
    {u"ConnectionLog", kConnectionLog},
    {u"SnapshotListRefreshSeconds", kSnapshotListRefreshSeconds},
    {u"SnapshotCacheMB", kSnapshotCacheMB},
};

// Accepts decimal digits alone: an empty text, a sign or an inner space gives nullopt, which
// leaves the caller's default in force. Leading zeros do no harm, so "007" is 7.
[[nodiscard]] std::optional<uint32_t> parse_number(std::u16string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + (c - u'0');
    // Tested after each digit, so value is at most UINT32_MAX before the next multiplication and
    // the 64-bit sum cannot wrap. 4294967295 passes, 4294967296 is refused.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

[[nodiscard]] bool is_one_of(std::u16string_view value, std::initializer_list<std::u16string_view> words) noexcept {
  for (std::u16string_view word : words)
    if (iequals(value, word)) return true;
  return false;
}

// Used for RootName and aliases: one folder name of the host.
[[nodiscard]] bool is_valid_name(std::u16string_view name) noexcept {
  // The length must stay below kNameCapacity, since aliases are later copied into arrays of that
  // many units and need room for the terminator.
  if (name.empty() || name.size() >= kNameCapacity || name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (c < 0x20 || std::u16string_view(u"\\/:*?\"<>|").find(c) != std::u16string_view::npos) return false;
  return true;
}

// A pattern is taken only if it converts to UTF-8 within the buffer and check_time_format accepts
// it. Otherwise the earlier pattern stays and the flag records that the INI file's one was not
// used.
void set_time_format(Settings& settings, std::u16string_view value) {
  char pattern[257];  // a pattern needing more than 256 bytes is refused
  if (utf16_to_utf8(value, pattern, sizeof pattern) >= 0 && check_time_format(pattern)) {
    settings.SnapshotTimeFormat = pattern;
  } else {
    settings.time_format_unusable = true;
  }
}

// Stores one value in its field. A number, name, separator or path that fails its test leaves the
// field as it was, without a message.
void set_global(Settings& settings, GlobalKey key, std::u16string_view value) {
  switch (key) {
    case kRootName:
      if (is_valid_name(value)) settings.RootName.assign(value);
      break;
    case kPasswordTimeoutSeconds:
      if (auto number = parse_number(value)) settings.PasswordTimeoutSeconds = *number;
      break;
    case kPasswordTimeoutResetOnUse:
      // Only the listed words switch this on; any other text, such as "maybe", switches it off.
      settings.PasswordTimeoutResetOnUse = is_one_of(value, {u"yes", u"true", u"on", u"1"});
      break;
    case kSnapshotTimeFormat:
      set_time_format(settings, value);
      break;
    case kCsvSeparator:
      if (value == u"," || value == u";" || value == u"|") settings.CsvSeparator = static_cast<char>(value[0]);
      else if (iequals(value, u"tab")) settings.CsvSeparator = '\t';
      break;
    case kConnectionLog:
      // The reverse of PasswordTimeoutResetOnUse: only the listed words switch the log off, so
      // "maybe" or a typing error leaves it on.
      settings.ConnectionLog = !is_one_of(value, {u"no", u"false", u"off", u"0"});
      break;
    case kSnapshotListRefreshSeconds:
      if (auto number = parse_number(value)) settings.SnapshotListRefreshSeconds = *number;
      break;
    case kSnapshotCacheMB:
      if (auto number = parse_number(value)) settings.SnapshotCacheMB = *number;
      break;
    case kLogPath:
      if (value.size() < kPathCapacity) settings.LogPath.assign(value);
      break;
  }
}

// Aliases compare without regard to case: the index is keyed by the folded alias,
// so that a file with many thousands of repositories still loads in linear time.
using AliasIndex = std::unordered_map<std::u16string, size_t>;

std::u16string folded(std::u16string_view alias) {
  std::u16string key(alias);
  for (char16_t& c : key) c = fold_case(c);
  return key;
}

// Adds one line of [Repositories]. A bad alias, an empty location or one that would not fit
// kPathCapacity drops the line, and an earlier entry of the same alias then keeps its location.
void add_repository(Settings& settings, AliasIndex& index, std::u16string_view key, std::u16string_view location) {
  std::u16string_view alias = trim(unquote(key));
  if (!is_valid_name(alias) || location.empty() || location.size() >= kPathCapacity) return;
  // The size before the insertion is the position the new entry will get, so index and vector
  // agree. Should an allocation below throw, the index names an entry that does not exist; that is
  // harmless only because parse_settings then discards everything.
  auto [found, added] = index.try_emplace(folded(alias), settings.repositories.size());
  if (!added) {
    // The last location wins, the first spelling stays.
    settings.repositories[found->second].location.assign(location);
    return;
  }
  // Capacity grows 8, 16, 32 and so on. Doubling keeps the moves of existing entries linear in
  // total, as the index does for the lookups.
  if (settings.repositories.size() == settings.repositories.capacity())
    settings.repositories.reserve(settings.repositories.empty() ? 8 : settings.repositories.size() * 2);
  Repository& repository = settings.repositories.emplace_back();
  repository.alias.assign(alias);
  repository.location.assign(location);
}

// Finds or creates the record of an alias, so sections that repeat an alias in another letter case
// gather in one record. The reference holds until the next call, which may move the records when
// the vector grows.
SectionRecord& section_record(std::vector<SectionRecord>& records, AliasIndex& index, std::u16string_view alias) {
  auto [found, added] = index.try_emplace(folded(alias), records.size());
  if (!added) return records[found->second];
  if (records.size() == records.capacity()) records.reserve(records.empty() ? 4 : records.size() * 2);
  SectionRecord& record = records.emplace_back();
  record.repository.alias.assign(alias);
  return record;
}

// Moves what the sections gathered into the repositories of the same folded alias; alias and
// location stay as [Repositories] gave them. Records are emptied by the moves, so check_section
// has to run before this.
void merge_sections(Settings& settings, const AliasIndex& repository_index, std::vector<SectionRecord>& records) {
  for (SectionRecord& record : records) {
    auto found = repository_index.find(folded(record.repository.alias));
    if (found == repository_index.end()) continue;  // not in [Repositories]: dropped
    Repository& repository = settings.repositories[found->second];
    repository.PasswordFile = std::move(record.repository.PasswordFile);
    repository.PasswordCommand = std::move(record.repository.PasswordCommand);
    repository.environment = std::move(record.repository.environment);
    repository.options = std::move(record.repository.options);
    repository.unusable = std::move(record.repository.unusable);
  }
}

[[nodiscard]] bool is_hex_digit(char16_t c) noexcept {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Whether restic would show part of the user information of a location in
// its messages. Go's URL parser, which restic uses, quotes a "%" that starts
// no escape with what follows ('invalid URL escape "%zz"'), and ends the host
// at the first "/", "?" or "#": behind a colon that is inside user
// information, the rest of the password is then read as a port ('invalid
// port ":SEC"') or shown as host and path. Such a location never works.
[[nodiscard]] bool user_info_breaks_url(std::u16string_view location) {
  // For user information "me:SE/C" the host part below is cut to "me:SE". It has a colon and no
  // "@", so Go would take "SE" for a port and quote it: the result is true.
  const std::u16string_view info = url_user_info(location);
  // An escape needs two hex digits after the percent sign. "%2F" passes, while "50%" fails at i =
  // 2 because i + 2 reaches past the size of 3.
  for (size_t i = 0; i < info.size(); ++i)
    if (info[i] == u'%' && (i + 2 >= info.size() || !is_hex_digit(info[i + 1]) || !is_hex_digit(info[i + 2])))
      return true;
  std::u16string_view host = info.substr(0, info.find_first_of(u"/?#"));
  // Nothing was cut off, so no "/", "?" or "#" ends the host early and the user information
  // reaches restic whole.
  if (host.size() == info.size()) return false;
  const size_t at = host.rfind(u'@');
  if (at != std::u16string_view::npos) host = host.substr(at + 1);  // Go's own user information ends there
  // An IPv6 host, or a user name with a "/" (no password, nothing secret), is left alone; so is a port of
  // digits behind Go's own user information (a path with an "@").
  const size_t colon = host.find(u':');
  // With "me:pw@host:8000/a", the text behind the "@" is "host:8000" and its port is all digits,
  // so the location is accepted. With "host:80x" the port would be quoted in an error, and the
  // result is true.
  if (host.starts_with(u'[') || colon == std::u16string_view::npos) return false;
  return at == std::u16string_view::npos ||
         host.substr(colon + 1).find_first_not_of(u"0123456789") != std::u16string_view::npos;
}

// Marks repositories whose location would make restic print part of a password. It must follow
// merge_sections, which overwrites unusable with the section's own text and would erase the
// message set here.
void check_locations(Settings& settings) {
  for (Repository& repository : settings.repositories) {
    if (!user_info_breaks_url(repository.location)) continue;
    char16_t masked[kPathCapacity];
    // The message is meant to be shown, so it gets the masked location and never the raw one.
    mask_url_credentials(repository.location.c_str(), masked, kPathCapacity);
    repository.unusable = format_u16(kUserInfoNeedsEscapes, repository.alias.c_str(), masked,
                                     settings.ini_path.c_str());
    // Cut to leave room for a terminator in a buffer of kMessageCapacity units.
    if (repository.unusable.size() >= kMessageCapacity) repository.unusable.resize(kMessageCapacity - 1);
  }
}

// Reads the text in one pass, then completes the result in three steps: check the gathered
// sections, merge them into the repositories, check the locations. Because merging waits for the
// end, [Repository: nas] may stand before the [Repositories] line that defines nas.
void parse_entries(const ConfigSystem& system, std::u16string_view text, Settings& settings) {
  std::vector<SectionRecord> records;
  AliasIndex repository_index, record_index;
  const SectionContext context{settings, system};
  uint32_t seen = 0;
  IniCursor cursor(text);
  IniEntry entry;
  while (next_ini_entry(cursor, entry)) {
    if (iequals(entry.section, u"Settings")) {
      for (const GlobalKeyName& global : kSettingsKeys) {
        if (!iequals(entry.key, global.name)) continue;
        if (!(seen & global.key)) set_global(settings, global.key, entry.value);
        // Set even when set_global refused the value: "PasswordTimeoutSeconds=abc" followed by
        // "PasswordTimeoutSeconds=60" keeps the default, as the first occurrence alone counts.
        seen |= global.key;
        break;
      }
    } else if (iequals(entry.section, u"Logging")) {
      if (!iequals(entry.key, u"LogPath")) continue;
      if (!(seen & kLogPath)) set_global(settings, kLogPath, entry.value);
      seen |= kLogPath;
    } else if (iequals(entry.section, u"Repositories")) {
      add_repository(settings, repository_index, entry.key, entry.value);
    } else if (istarts_with(entry.section, kRepositoryPrefix)) {
      std::u16string_view alias = entry.section.substr(kRepositoryPrefix.size());
      // Measured before trimming, so blanks around the alias count towards the limit.
      // "[Repository: nas]" arrives here as " nas" and is looked up as "nas".
      if (alias.size() >= kNameCapacity) continue;
      alias = trim(alias);
      if (alias.empty()) continue;
      parse_repository_key(section_record(records, record_index, alias), entry.key, entry.value, entry.quote, context);
    }
  }
  // A section may be split over the file, so its keys can be judged together only after the last
  // entry was read.
  for (SectionRecord& record : records) check_section(record, context);
  merge_sections(settings, repository_index, records);
  check_locations(settings);
}

}  // namespace

// Swapping with an empty temporary gives the memory back, which clear() need not do, and allocates
// nothing, so this can run after an allocation failure. The plain fields become zero or false; a
// CsvSeparator of 0 is what csv_separator_for takes as not configured.
void free_settings(Settings& settings) noexcept {
  std::vector<Repository>().swap(settings.repositories);
  std::u16string().swap(settings.ini_path);
  std::u16string().swap(settings.restic_exe);
  std::u16string().swap(settings.restic_problem);
  std::u16string().swap(settings.RootName);
  std::u16string().swap(settings.LogPath);
  std::string().swap(settings.SnapshotTimeFormat);
  settings.PasswordTimeoutSeconds = 0;
  settings.PasswordTimeoutResetOnUse = false;
  settings.SnapshotCacheMB = 0;
  settings.SnapshotListRefreshSeconds = 0;
  settings.ConnectionLog = false;
  settings.CsvSeparator = 0;
  settings.time_format_unusable = false;
}

// Prefers the file under APPDATA, but only if it exists there. The path in the plug-in folder is
// returned without that test, so the result may name a file that does not exist; it is empty when
// neither place yields a path.
std::u16string locate_ini_file(const ConfigSystem& system) {
  std::u16string name;
  if (std::optional<std::u16string> appdata = system.environment(u"APPDATA");
      appdata && appdata->size() <= kMaxPathChars) {
    std::u16string_view folder = strip_trailing_separators(trim(*appdata));
    // A relative APPDATA would depend on the current directory of the process, so it is passed
    // over.
    if (is_absolute_path(folder)) {
      std::optional<std::u16string> morvent = join_path(folder, u"Morvent");
      std::optional<std::u16string> file = morvent ? join_path(*morvent, kIniName) : std::nullopt;
      if (file && system.is_file(*file)) name = std::move(*file);
    }
  }
  if (name.empty() && !system.plugin_folder().empty()) {
    if (std::optional<std::u16string> file = join_path(system.plugin_folder(), kIniName)) name = std::move(*file);
  }
  if (name.empty()) return name;
  // When the full path cannot be had within kPathCapacity, the joined name is returned as it is.
  if (std::optional<std::u16string> full = system.full_path(name, kPathCapacity)) return std::move(*full);
  return name;
}

// Returns true only when a text was read and parsed. With no file or an unreadable one, settings
// hold the defaults and the outcome of the restic search; when memory runs out, free_settings
// leaves them emptied.
bool parse_settings(const ConfigSystem& system, std::u16string_view ini_file, Settings& settings) noexcept {
  try {
    // Starts from the defaults, so nothing of a previous load survives into this one.
    settings = Settings{};
    if (ini_file.empty()) {
      (void)resolve_restic(system, nullptr, nullptr, settings.restic_exe, settings.restic_problem);
      return false;
    }
    std::optional<std::u16string> full = system.full_path(ini_file, kPathCapacity);
    settings.ini_path = full ? std::move(*full) : std::u16string(ini_file);
    // Read once: the resolution of restic.exe takes ResticPath from the same text.
    std::optional<std::u16string> text;
    // Caught here, a file too large for memory costs only its text. The outer handler would also
    // throw away ini_path and skip the search for restic.
    try {
      if (system.is_file(settings.ini_path)) text = read_ini_text(system, settings.ini_path);
    } catch (const std::bad_alloc&) {
      text.reset();  // as an unreadable file: the defaults stay
    }
    (void)resolve_restic(system, &settings, text ? &*text : nullptr, settings.restic_exe, settings.restic_problem);
    // Comes after resolve_restic, so restic_exe or restic_problem is filled in even without a
    // readable file.
    if (!text) return false;
    parse_entries(system, *text, settings);
    return true;
  } catch (const std::bad_alloc&) {
    free_settings(settings);
    return false;
  }
}

}  // namespace tarnwick

namespace tarnwick {

// A configured separator wins. Otherwise the first character of list_separator is used if it is
// visible ASCII other than the quote, which CSV needs for quoting: "; " gives ";". Null, an empty
// string or a leading space gives a comma.
char csv_separator_for(char configured, const char16_t* list_separator) noexcept {
  if (configured != 0) return configured;
  if (list_separator) {
    char16_t c = list_separator[0];
    if (c >= 0x21 && c <= 0x7E && c != u'"') return static_cast<char>(c);
  }
  return ',';
}

// On 32-bit the budget is capped at 512 MB, so 2000 becomes 536870912 bytes. The product is formed
// in 64 bits because 4096 MB is already 4294967296, one more than uint32_t holds.
uint64_t cache_budget_bytes(uint32_t snapshot_cache_mb, bool is_32bit) noexcept {
  constexpr uint32_t k32BitLimitMB = 512;
  uint64_t mb = is_32bit && snapshot_cache_mb > k32BitLimitMB ? k32BitLimitMB : snapshot_cache_mb;
  return mb * 1048576u;
}

}  // namespace tarnwick
