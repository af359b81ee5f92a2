// Loading Tarnwick.ini into Settings (plugin/apply_settings.h applies its
// process-wide values).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "config/config_system.h"
#include "config/settings.h"

namespace tarnwick {

// Set once at library load from the module's file name: cut at its last
// separator and normalised here. Empty when the name is too long.
void set_plugin_folder_from_module_path(const char16_t* module_path) noexcept;
const char16_t* plugin_folder() noexcept;

// Clears the record, sets the defaults, locates and parses the INI file, then
// hands LogPath to set_log_path. False when no INI file was read (none found,
// unreadable, above 4 MiB, or out of memory); the defaults are then in force.
[[nodiscard]] bool load_settings(Settings& settings) noexcept;
// Frees the repositories and clears the whole record (defaults included).
void free_settings(Settings& settings) noexcept;
// CsvSeparator, else the user's list separator when usable, else a comma.
char effective_csv_separator(const Settings& settings) noexcept;
// The rule behind it for a list separator read from the locale (null: not read).
char csv_separator_for(char configured, const char16_t* list_separator) noexcept;
// The listing cache budget in bytes; the 32-bit build caps it at 512 MiB.
uint64_t cache_budget_bytes(uint32_t snapshot_cache_mb, bool is_32bit) noexcept;

// The portable steps behind load_settings, through a ConfigSystem.
// The INI file to read: APPDATA\Morvent\Tarnwick.ini when it exists, else
// Tarnwick.ini in the plug-in folder; a full path, or empty for none.
[[nodiscard]] std::u16string locate_ini_file(const ConfigSystem& system);
// Defaults, restic resolution, then every entry of the file. False when the
// file name is empty or the file cannot be read (defaults kept), or when memory
// ran out (record cleared).
[[nodiscard]] bool parse_settings(const ConfigSystem& system, std::u16string_view ini_file, Settings& settings) noexcept;

}  // namespace tarnwick
