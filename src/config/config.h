// Loading Tarnwick.ini into Settings and applying its process-wide values.
#pragma once
#include <cstddef>

#include "config/settings.h"

namespace tarnwick {

// Set once at library load from the module's file name (normalised here).
void set_plugin_folder_from_module_path(const char16_t* module_path);
const char16_t* plugin_folder();

// Clears the record, sets the defaults, locates and parses the INI file, then
// hands LogPath to set_log_path. False when no INI file was read.
bool load_settings(Settings& settings);
// load_settings, then the password time-out, the listing cache budget and the
// connection-log switch take the new values.
bool apply_settings(Settings& settings);
// apply_settings on a record of its own; copies RootName.
void load_root_name(char16_t* out, size_t capacity);
void free_settings(Settings& settings);
char effective_csv_separator(const Settings& settings);

}  // namespace tarnwick
