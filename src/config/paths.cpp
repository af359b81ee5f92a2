/*
 * Small path helpers, plus the plug-in folder kept in a static buffer. The trimming and stripping
 * functions return views into the caller's text and allocate nothing; join_path and
 * plugin_folder_from_module_path build new strings. The setter must run before plugin_folder gives
 * anything but an empty string.
 */
#include "config/paths.h"

#include <new>

#include "config/config.h"
#include "support/text.h"

namespace tarnwick {

std::u16string_view trim(std::u16string_view text) noexcept {
  while (!text.empty() && is_ini_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ini_space(text.back())) text.remove_suffix(1);
  return text;
}

std::u16string_view unquote(std::u16string_view text) noexcept {
  // Removes one matching pair only; the size test keeps a single quote character from counting as
  // both ends.
  if (text.size() >= 2 && (text.front() == u'"' || text.front() == u'\'') && text.back() == text.front())
    return text.substr(1, text.size() - 2);
  return text;
}

bool is_drive_root(std::u16string_view path) noexcept {
  return path.size() == 3 && is_drive_letter(path[0]) && path[1] == u':' && is_separator(path[2]);
}

// A drive root keeps its separator, since "C:" alone means the current folder on that drive.
// "C:\a\\" becomes "C:\a", and a lone "\" stays.
std::u16string_view strip_trailing_separators(std::u16string_view path) noexcept {
  while (path.size() > 1 && is_separator(path.back()) && !is_drive_root(path)) path.remove_suffix(1);
  return path;
}

bool has_path_syntax(std::u16string_view name) noexcept {
  return name.find_first_of(u"\\/:") != std::u16string_view::npos;
}

std::optional<std::u16string> join_path(std::u16string_view folder, std::u16string_view name, size_t max_chars) {
  bool needs_separator = !folder.empty() && !is_separator(folder.back());
  size_t length = folder.size() + (needs_separator ? 1 : 0) + name.size();
  // max_chars does not include a terminator: "C:\a" and "b" join to 6 characters and need a limit
  // of at least 6.
  if (length > max_chars) return std::nullopt;
  std::u16string joined;
  joined.reserve(length);
  joined.append(folder);
  if (needs_separator) joined.push_back(u'\\');
  joined.append(name);
  return joined;
}

std::u16string plugin_folder_from_module_path(std::u16string_view module_path) {
  if (module_path.size() >= kMaxPathChars) return {};
  size_t cut = module_path.find_last_of(u"\\/");
  if (cut == std::u16string_view::npos) return {};
  // "C:\x.dll" keeps the separator and gives "C:\", while "C:\p\x.dll" gives "C:\p". Testing the
  // cut first makes the two index accesses valid.
  bool after_drive = cut == 2 && is_drive_letter(module_path[0]) && module_path[1] == u':';
  std::u16string_view folder = module_path.substr(0, after_drive ? cut + 1 : cut);
  return std::u16string(strip_trailing_separators(unquote(trim(folder))));
}

namespace {
// Written once at library load, before any host call; read-only afterwards.
char16_t plugin_folder_text[kMaxPathChars + 1];
}  // namespace

void set_plugin_folder_from_module_path(const char16_t* module_path) noexcept {
  // Emptied first, so a null path leaves no earlier folder behind.
  plugin_folder_text[0] = 0;
  if (!module_path) return;
  try {
    std::u16string folder = plugin_folder_from_module_path(module_path);
    copy_truncated(plugin_folder_text, sizeof plugin_folder_text / sizeof plugin_folder_text[0], folder);
  } catch (const std::bad_alloc&) {
    plugin_folder_text[0] = 0;
  }
}

const char16_t* plugin_folder() noexcept { return plugin_folder_text; }

}  // namespace tarnwick
