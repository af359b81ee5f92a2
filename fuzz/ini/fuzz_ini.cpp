// Reads arbitrary bytes as Tarnwick.ini (every encoding path, the sections and
// their checks, restic resolution) and builds the configuration report,
// checking the limits every caller relies on.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "config/config_report.h"
#include "config/paths.h"
#include "support/text.h"
#include "testing/fake_config_system.h"

namespace {

using tarnwick::Settings;

void check(bool condition) {
  if (!condition) std::abort();
}

bool valid_name(const std::u16string& name) {
  if (name.empty() || name.size() >= tarnwick::kNameCapacity || name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (c < 0x20 || std::u16string_view(u"\\/:*?\"<>|").find(c) != std::u16string_view::npos) return false;
  return true;
}

size_t block_units(const tarnwick::NameValueList& list) {
  size_t units = 1;
  for (std::u16string_view entry : list.entries()) units += entry.size() + 1;
  return units;
}

void check_settings(const Settings& settings) {
  check(valid_name(settings.RootName));
  check(settings.LogPath.size() < tarnwick::kPathCapacity);
  check(!settings.SnapshotTimeFormat.empty() && settings.SnapshotTimeFormat.size() <= 64);
  check(!settings.restic_exe.empty() && settings.restic_exe.size() < tarnwick::kPathCapacity);
  check(settings.restic_problem.size() < tarnwick::kMessageCapacity);
  check(settings.restic_problem.empty() == tarnwick::is_absolute_path(settings.restic_exe));
  char c = settings.CsvSeparator;
  check(c == 0 || c == ',' || c == ';' || c == '|' || c == '\t');
  for (size_t i = 0; i < settings.repositories.size(); ++i) {
    const tarnwick::Repository& r = settings.repositories[i];
    check(valid_name(r.alias));
    for (size_t j = 0; j < i; ++j) check(!tarnwick::iequals(settings.repositories[j].alias, r.alias));
    check(!r.location.empty() && r.location.size() < tarnwick::kPathCapacity);
    check(r.PasswordFile.size() < tarnwick::kPathCapacity && r.PasswordCommand.size() < tarnwick::kPathCapacity);
    check(r.unusable.size() < tarnwick::kMessageCapacity);
    check(block_units(r.environment) <= tarnwick::kEnvironmentCapacity);
    check(block_units(r.options) <= tarnwick::kOptionsCapacity);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarnwick::testing::FakeConfigSystem system;
  system.folder = u"C:\\Plugin";
  system.variables[u"PATH"] = u"relative;\"C:\\Tools\";C:\\Other Tools\\";
  for (const char16_t* file : {u"C:\\Plugin\\pw.txt", u"C:\\Plugin\\get.exe", u"C:\\Tools\\restic.exe",
                               u"C:\\Other Tools\\pass word.exe", u"C:\\Secrets\\aws.ini"})
    system.add_file(file);
  system.ansi_fails = size > 0 && (data[0] & 1);
  system.add_file(u"C:\\Cfg\\Tarnwick.ini", std::string(reinterpret_cast<const char*>(data), size));

  Settings settings;
  check(tarnwick::parse_settings(system, u"C:\\Cfg\\Tarnwick.ini", settings));
  check_settings(settings);
  for (const std::u16string& line : tarnwick::configuration_report(settings, u"C:\\log.txt", ',', true))
    check(!line.empty());
  tarnwick::free_settings(settings);
  return 0;
}
