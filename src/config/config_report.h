// The configuration report: the settings in effect, written to the log file
// whenever the root folder is listed. Locations are masked, secrets never shown.
#pragma once
#include <string>
#include <vector>

#include "config/settings.h"

namespace tarnwick {

// The lines of the report (without the log prefix). `log_path` is the log file
// in effect, `csv_separator` the effective separator.
[[nodiscard]] std::vector<std::u16string> configuration_report(const Settings& settings, const char16_t* log_path,
                                                               char csv_separator, bool is_32bit);

// Writes the report with log_line, one call per line; nothing when the log is off.
void log_configuration(const Settings& settings) noexcept;

}  // namespace tarnwick
