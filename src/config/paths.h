// Path and text rules shared by the configuration: white space, quotes,
// absolute paths, joining with a folder, and the plug-in folder.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/path_syntax.h"

namespace tarnwick {

// The longest path the configuration builds or accepts (1024 units with the NUL).
inline constexpr size_t kMaxPathChars = 1023;

// Tab, line feed, carriage return and space.
[[nodiscard]] constexpr bool is_ini_space(char16_t c) noexcept {
  return c == u'\t' || c == u'\n' || c == u'\r' || c == u' ';
}

[[nodiscard]] std::u16string_view trim(std::u16string_view text) noexcept;
// Drops one pair of matching surrounding quotes (both " or both ').
[[nodiscard]] std::u16string_view unquote(std::u16string_view text) noexcept;
// "X:\" or "X:/" and nothing more.
[[nodiscard]] bool is_drive_root(std::u16string_view path) noexcept;
// Removes trailing separators while more than one character is left, a drive root excepted.
[[nodiscard]] std::u16string_view strip_trailing_separators(std::u16string_view path) noexcept;
[[nodiscard]] bool has_path_syntax(std::u16string_view name) noexcept;  // a separator or a colon

// `folder` + "\" + `name` (no backslash added when the folder already ends in
// a separator); none when the result is longer than `max_chars`.
[[nodiscard]] std::optional<std::u16string> join_path(std::u16string_view folder, std::u16string_view name,
                                                      size_t max_chars = kMaxPathChars);

// The plug-in folder for a module file name: cut at the last separator (a
// drive root keeps its backslash), trimmed, unquoted, without trailing
// separators. Empty when the name has no separator or is too long.
[[nodiscard]] std::u16string plugin_folder_from_module_path(std::u16string_view module_path);

}  // namespace tarnwick
