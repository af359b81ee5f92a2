// Windows path syntax shared by every layer: separators and absolute paths (portable).
#pragma once
#include <cstddef>
#include <string_view>

namespace tarnwick {

// Windows takes either slash as a separator.
[[nodiscard]] constexpr bool is_separator(char16_t c) noexcept { return c == u'\\' || c == u'/'; }
[[nodiscard]] constexpr bool is_separator(char c) noexcept { return c == '\\' || c == '/'; }

// Where the path component that starts at `from` ends: at the next separator, or the end.
[[nodiscard]] constexpr size_t component_end(std::string_view text, size_t from) noexcept {
  while (from < text.size() && !is_separator(text[from])) ++from;
  return from;
}

[[nodiscard]] constexpr bool is_drive_letter(char16_t c) noexcept {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// A drive letter, a colon and a separator; or two leading separators.
[[nodiscard]] constexpr bool is_absolute_path(std::u16string_view path) noexcept {
  if (path.size() >= 3 && is_drive_letter(path[0]) && path[1] == u':' && is_separator(path[2])) return true;
  return path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
}

// `path` without the backslashes that end it.
[[nodiscard]] constexpr std::u16string_view without_trailing_backslashes(std::u16string_view path) noexcept {
  while (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  return path;
}

}  // namespace tarnwick
