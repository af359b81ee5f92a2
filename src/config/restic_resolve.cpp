// Resolution of restic.exe and the program search, through a ConfigSystem.

#include "config/ini.h"
#include "config/paths.h"
#include "config/restic_check.h"
#include "support/text.h"

namespace tarnwick {
namespace {

constexpr std::u16string_view kResticExe = u"restic.exe";

// ".exe" for a name without any "."; none when the name is 260 characters or longer.
[[nodiscard]] std::optional<std::u16string> program_file_name(std::u16string_view name) {
  std::u16string file(name);
  if (name.find(u'.') == std::u16string_view::npos) file.append(u".exe");
  // Measured after the suffix is added: a name of 256 units without a dot grows to 260 and is
  // refused.
  if (file.size() >= kNameCapacity) return std::nullopt;
  return file;
}

// Cuts the text so that it fits a buffer of kMessageCapacity units together with its NUL.
void set_problem(std::u16string& problem, std::u16string text) {
  if (text.size() >= kMessageCapacity) text.resize(kMessageCapacity - 1);
  problem = std::move(text);
}

// The first ResticPath of [Settings]: none when not configured.
struct ConfiguredPath {
  bool configured = false;
  // Set instead of filling value, so that an overlong path is reported and not mistaken for a
  // missing one.
  bool too_long = false;
  std::u16string value;
};

ConfiguredPath configured_path(const std::u16string* ini_text) {
  ConfiguredPath result;
  if (!ini_text) return result;
  IniCursor cursor(*ini_text);
  IniEntry entry;
  while (next_ini_entry(cursor, entry)) {
    if (!iequals(entry.section, u"Settings") || !iequals(entry.key, u"ResticPath")) continue;
    // An empty first ResticPath counts as not configured and ends the reading; a later one is not
    // considered.
    if (entry.value.empty()) return result;
    result.configured = true;
    result.too_long = entry.value.size() >= kPathCapacity;
    if (!result.too_long) result.value.assign(entry.value);
    return result;
  }
  return result;
}

}  // namespace

// Tries the PATH entries in order and takes the first file found. out is written only on success,
// which resolve_restic relies on to keep its fallback name.
bool search_path(const ConfigSystem& system, std::u16string_view name, std::u16string& out, size_t capacity) {
  std::optional<std::u16string> file = program_file_name(name);
  if (!file) return false;
  std::optional<std::u16string> path_variable = system.environment(u"PATH");
  if (!path_variable) return false;
  // A view into path_variable, which must outlive the loop.
  std::u16string_view rest = *path_variable;
  while (!rest.empty()) {
    size_t end = rest.find(u';');
    std::u16string_view part = rest.substr(0, end);
    // The separator goes with its part, and the last part empties rest, which ends the loop.
    // "C:\a;;D:\b" gives C:\a, an empty part that is skipped, and D:\b.
    rest.remove_prefix(end == std::u16string_view::npos ? rest.size() : end + 1);
    // Trimmed first, because unquote needs the quotes at the very ends.
    std::u16string_view folder = unquote(trim(part));
    // Relative entries, the current folder included, are never searched.
    if (folder.empty() || !is_absolute_path(folder)) continue;
    std::optional<std::u16string> candidate = join_path(folder, *file);
    if (!candidate || !system.is_file(*candidate)) continue;
    // If no full path can be had within capacity, the search goes on with the next entry.
    if (std::optional<std::u16string> full = system.full_path(*candidate, capacity)) {
      out = std::move(*full);
      return true;
    }
  }
  return false;
}

bool find_program(const ConfigSystem& system, std::u16string_view name, std::u16string& out, size_t capacity) {
  std::optional<std::u16string> file = program_file_name(name);
  if (!file) return false;
  std::u16string_view folder = system.plugin_folder();
  if (!folder.empty()) {
    std::optional<std::u16string> candidate = join_path(folder, *file);
    // A candidate that is too long or missing is no failure yet; PATH is tried next.
    if (candidate && candidate->size() < capacity && system.is_file(*candidate)) {
      out = std::move(*candidate);
      return true;
    }
  }
  // The name passes through program_file_name a second time there, without effect: it has a dot by
  // now and is short enough.
  return search_path(system, *file, out, capacity);
}

// Three cases: no ResticPath searches for restic.exe, a bare name is searched the same way, and a
// value with path syntax must lead to one existing file. Once a path is configured, its failure is
// reported and there is no falling back to restic.exe.
bool resolve_restic(const ConfigSystem& system, const Settings* settings, const std::u16string* ini_text,
                    std::u16string& path, std::u16string& problem) {
  path.clear();
  problem.clear();
  // Without settings the text is ignored as well, so a value is never reported without the file it
  // came from.
  const ConfiguredPath configured = configured_path(settings ? ini_text : nullptr);
  // The fallback for each failing return below. It is not absolute, and check_restic_ready refuses
  // such a restic_exe.
  path.assign(kResticExe);
  const char16_t* ini = settings ? settings->ini_path.c_str() : u"";

  if (!configured.configured) {
    if (find_program(system, kResticExe, path, kPathCapacity)) return true;
    set_problem(problem,
                u"restic.exe not found. Set ResticPath in Tarnwick.ini or place restic.exe in the plugin folder "
                u"or in a folder listed in PATH.");
    return false;
  }
  if (configured.too_long) {
    set_problem(problem, format_u16(u"ResticPath in %ls is too long.", ini));
    return false;
  }
  const std::u16string& value = configured.value;
  if (!has_path_syntax(value)) {
    if (find_program(system, value, path, kPathCapacity)) return true;
    set_problem(problem, format_u16(u"ResticPath=%ls (set in %ls) was found neither in the plugin folder nor in PATH.",
                                    value.c_str(), ini));
    return false;
  }

  std::u16string candidate;
  if (is_absolute_path(value)) {
    // Reading value[0] needs a non-empty value; configured_path reports an empty one as not
    // configured, and the overlong case has returned above. \Tools\restic.exe and C:restic.exe are
    // refused here.
    candidate = value;
  } else if (is_separator(value[0]) || (value.size() >= 2 && value[1] == u':')) {
    set_problem(problem, format_u16(u"ResticPath=%ls (set in %ls) depends on the current drive or folder. Use a full "
                                    u"path such as C:\\Tools\\restic.exe or a path relative to the plugin folder.",
                                    value.c_str(), ini));
    return false;
  } else {
    std::u16string_view folder = system.plugin_folder();
    std::optional<std::u16string> joined;
    // With the plug-in folder D:\Plug, bin\restic.exe becomes D:\Plug\bin\restic.exe.
    if (!folder.empty()) joined = join_path(folder, value);
    if (!joined) {
      set_problem(problem,
                  format_u16(u"ResticPath=%ls (set in %ls) cannot be resolved against the plugin folder.",
                             value.c_str(), ini));
      return false;
    }
    candidate = std::move(*joined);
  }
  if (!system.is_file(candidate)) {
    set_problem(problem, format_u16(u"ResticPath=%ls (set in %ls) does not exist or is not a file: %ls", value.c_str(),
                                    ini, candidate.c_str()));
    return false;
  }
  path = std::move(candidate);
  return true;
}

std::u16string restic_version_message(const char16_t* path, uint32_t version) {
  static constexpr const char16_t* kNeeds =
      u"The plugin needs restic 0.17.1 or newer: older versions report a wrong password, a missing or locked "
      u"repository all alike. Please update restic (https://github.com/restic/restic/releases).";
  // An unknown version gives no message, so a query that failed does not block the user.
  if (version == kVersionUnknown || version >= kMinimumResticVersion) return {};
  // Handled before the general case, which would print this code as version 0.0.1.
  if (version == kVersionNoJson)
    return format_u16(u"%ls is older than restic 0.17.0 (it does not report its version as JSON), or not restic. %ls",
                      path, kNeeds);
  // Code 17000 splits into 0, 17 and 0, one patch below the minimum of 17001.
  return format_u16(u"%ls is restic %u.%u.%u. %ls", path, static_cast<unsigned>(version / 1000000),
                    static_cast<unsigned>(version / 1000 % 1000), static_cast<unsigned>(version % 1000), kNeeds);
}

}  // namespace tarnwick
