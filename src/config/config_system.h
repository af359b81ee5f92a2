// The file system, environment and code-page services the configuration
// needs, behind one small interface so the portable parsing and checks can be
// tested with a fake. The Windows implementation lives in config_win.cpp.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// Files above this size are not read as configuration.
inline constexpr size_t kMaxIniBytes = 4u * 1024u * 1024u;

class ConfigSystem {
 public:
  virtual ~ConfigSystem() = default;

  // True when `path` exists and is not a directory.
  [[nodiscard]] virtual bool is_file(std::u16string_view path) const noexcept = 0;
  // The value of an environment variable; none when unset or unreadable.
  [[nodiscard]] virtual std::optional<std::u16string> environment(const char16_t* name) const = 0;
  // The full path of `path` when it fits `capacity` units (terminator included).
  [[nodiscard]] virtual std::optional<std::u16string> full_path(std::u16string_view path,
                                                                size_t capacity) const = 0;
  // The whole file, shared for reading and writing; none when it cannot be
  // read or is larger than kMaxIniBytes.
  [[nodiscard]] virtual std::optional<std::string> read_file(std::u16string_view path) const = 0;
  // Bytes in the system's ANSI code page; none when they do not convert.
  [[nodiscard]] virtual std::optional<std::u16string> decode_ansi(std::string_view bytes) const = 0;
  // The folder the plug-in library was loaded from; may be empty.
  [[nodiscard]] virtual std::u16string_view plugin_folder() const noexcept = 0;
};

}  // namespace tarnwick
