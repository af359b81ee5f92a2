// Finding restic.exe and telling whether its version is new enough.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config_system.h"
#include "config/settings.h"

namespace tarnwick {

// The program search: the plug-in folder, then PATH. ".exe" is added to a
// name without any "."; names of 260 characters or more find nothing.
[[nodiscard]] bool find_program(const char16_t* name, char16_t* out, size_t capacity) noexcept;
// The PATH part of that search (absolute entries only, quotes removed).
[[nodiscard]] bool search_path(const char16_t* name, char16_t* out, size_t capacity) noexcept;
// The same searches through a ConfigSystem (`out` gets at most capacity - 1 units).
[[nodiscard]] bool find_program(const ConfigSystem& system, std::u16string_view name, std::u16string& out,
                                size_t capacity);
[[nodiscard]] bool search_path(const ConfigSystem& system, std::u16string_view name, std::u16string& out,
                               size_t capacity);

// Fills `path` (the bare "restic.exe" when nothing is found) and `problem`
// (empty exactly on success) from ResticPath in `ini_text`, the text of the
// settings' INI file as the configuration load read it, the plug-in folder or
// PATH. `settings` or `ini_text` may be null: no file, or one that could not be
// read. Taking the text keeps a load to one read of the file.
[[nodiscard]] bool resolve_restic(const ConfigSystem& system, const Settings* settings, const std::u16string* ini_text,
                    std::u16string& path, std::u16string& problem);

// Version codes: major * 1000000 + minor * 1000 + patch; 0 unknown; 1 older
// than 0.17.0 (no JSON version).
inline constexpr uint32_t kVersionUnknown = 0;
inline constexpr uint32_t kVersionNoJson = 1;
inline constexpr uint32_t kMinimumResticVersion = 17001;
// The message for a version code (empty when new enough).
[[nodiscard]] std::u16string restic_version_message(const char16_t* path, uint32_t version);

}  // namespace tarnwick
