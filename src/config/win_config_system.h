// The ConfigSystem of the running plug-in: Win32 files, environment, code page.
#pragma once
#include "config/config_system.h"

namespace tarnwick {

// Has no data members of its own, and each override is const. parse_settings and locate_ini_file
// see only the ConfigSystem base, so they take whatever these overrides answer; an empty optional
// means the item could not be had.
class WindowsConfigSystem final : public ConfigSystem {
 public:
  [[nodiscard]] bool is_file(std::u16string_view path) const noexcept override;
  [[nodiscard]] std::optional<std::u16string> environment(const char16_t* name) const override;
  [[nodiscard]] std::optional<std::u16string> full_path(std::u16string_view path, size_t capacity) const override;
  [[nodiscard]] std::optional<std::string> read_file(std::u16string_view path) const override;
  [[nodiscard]] std::optional<std::u16string> decode_ansi(std::string_view bytes) const override;
  [[nodiscard]] std::u16string_view plugin_folder() const noexcept override;
};

}  // namespace tarnwick
