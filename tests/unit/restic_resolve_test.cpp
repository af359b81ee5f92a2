// Finding restic.exe: ResticPath, the plug-in folder and PATH.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/ini.h"
#include "config/restic_check.h"
#include "support/text.h"
#include "testing/fake_config_system.h"

namespace tarnwick {
namespace {

using testing::FakeConfigSystem;

constexpr const char16_t* kIni = u"C:\\Cfg\\Tarnwick.ini";

std::string narrow(std::u16string_view text) { return to_utf8(text).value_or("(invalid)"); }

// Resolves as a configuration load does, with the text it read from the INI file.
bool resolve_from_ini(const FakeConfigSystem& system, const Settings& settings, std::u16string& path,
                      std::u16string& problem) {
  const std::optional<std::u16string> text = read_ini_text(system, settings.ini_path);
  return resolve_restic(system, &settings, text ? &*text : nullptr, path, problem);
}

struct ResolveCase {
  std::string ini;  // empty: no ResticPath line at all
  std::vector<std::u16string> files;
  std::string path;
  std::string problem = {};  // empty: resolved
};

TEST(ResolveRestic, FromResticPathThePluginFolderOrPath) {
  const std::string in_file = " (set in C:\\Cfg\\Tarnwick.ini) ";
  const std::string depends =
      "depends on the current drive or folder. Use a full path such as C:\\Tools\\restic.exe or a path relative "
      "to the plugin folder.";
  const std::vector<ResolveCase> cases = {
      {"", {u"C:\\Plugin\\restic.exe", u"C:\\Tools\\restic.exe"}, "C:\\Plugin\\restic.exe"},
      {"", {u"C:\\Quoted Dir\\restic.exe", u"C:\\Tools\\restic.exe"}, "C:\\Quoted Dir\\restic.exe"},
      {"",
       {},
       "restic.exe",
       "restic.exe not found. Set ResticPath in Tarnwick.ini or place restic.exe in the plugin folder or in a folder "
       "listed in PATH."},
      {"ResticPath=", {u"C:\\Tools\\restic.exe"}, "C:\\Tools\\restic.exe"},
      {"ResticPath=\nResticPath=C:\\Elsewhere\\restic.exe", {u"C:\\Tools\\restic.exe"}, "C:\\Tools\\restic.exe"},
      {"ResticPath=restic", {u"C:\\Plugin\\restic.exe", u"C:\\Tools\\restic.exe"}, "C:\\Plugin\\restic.exe"},
      {"resticpath=restic", {u"C:\\Tools\\restic.exe"}, "C:\\Tools\\restic.exe"},
      {"ResticPath=restic.new", {u"C:\\Tools\\restic.new", u"C:\\Tools\\restic.new.exe"}, "C:\\Tools\\restic.new"},
      {"ResticPath=restic.new",
       {u"C:\\Tools\\restic.new.exe"},
       "restic.exe",
       "ResticPath=restic.new" + in_file + "was found neither in the plugin folder nor in PATH."},
      {"ResticPath=tools\\restic.exe", {u"C:\\Plugin\\tools\\restic.exe"}, "C:\\Plugin\\tools\\restic.exe"},
      {"ResticPath=tools\\restic", {u"C:\\Plugin\\tools\\restic.exe"}, "restic.exe",
       "ResticPath=tools\\restic" + in_file + "does not exist or is not a file: C:\\Plugin\\tools\\restic"},
      {"ResticPath=\\tools\\restic.exe", {u"\\tools\\restic.exe"}, "restic.exe",
       "ResticPath=\\tools\\restic.exe" + in_file + depends},
      {"ResticPath=C:restic.exe", {u"C:restic.exe"}, "restic.exe", "ResticPath=C:restic.exe" + in_file + depends},
      {"ResticPath=\"C:\\Tools\\restic.exe\"", {u"C:\\Tools\\restic.exe"}, "C:\\Tools\\restic.exe"},
      {"ResticPath=\\\\server\\share\\restic.exe", {u"\\\\server\\share\\restic.exe"},
       "\\\\server\\share\\restic.exe"},
      {"ResticPath=C:\\Nowhere\\restic.exe", {u"C:\\Tools\\restic.exe"}, "restic.exe",
       "ResticPath=C:\\Nowhere\\restic.exe" + in_file + "does not exist or is not a file: C:\\Nowhere\\restic.exe"},
      {"ResticPath=C:\\" + std::string(1021, 'r'), {u"C:\\Tools\\restic.exe"}, "restic.exe",
       "ResticPath in C:\\Cfg\\Tarnwick.ini is too long."},
  };
  for (const ResolveCase& c : cases) {
    FakeConfigSystem system;
    system.folder = u"C:\\Plugin";
    system.variables[u"PATH"] = u"bin;.;C:relative;\"C:\\Quoted Dir\";C:\\Tools\\";
    for (const std::u16string& file : c.files) system.add_file(file);
    system.add_file(kIni, "[Other]\nResticPath=C:\\Other\\restic.exe\n[Settings]\n" + c.ini + "\n");
    Settings settings;
    settings.ini_path = kIni;
    std::u16string path, problem;
    EXPECT_EQ(resolve_from_ini(system, settings, path, problem), c.problem.empty()) << c.ini.substr(0, 60);
    EXPECT_EQ(narrow(path), c.path) << c.ini.substr(0, 60);
    EXPECT_EQ(narrow(problem), c.problem) << c.ini.substr(0, 60);
  }
}

TEST(ResolveRestic, RelativeResticPathNeedsThePluginFolder) {
  FakeConfigSystem system;
  system.add_file(kIni, "[Settings]\nResticPath=tools\\restic.exe\n");
  Settings settings;
  settings.ini_path = kIni;
  std::u16string path, problem;
  EXPECT_FALSE(resolve_from_ini(system, settings, path, problem));
  EXPECT_EQ(narrow(problem),
            "ResticPath=tools\\restic.exe (set in C:\\Cfg\\Tarnwick.ini) cannot be resolved against the plugin folder.");
  EXPECT_EQ(path, u"restic.exe");
}

TEST(ResolveRestic, ProblemsAreCutTo511Units) {
  FakeConfigSystem system;
  system.folder = u"C:\\Plugin";
  system.add_file(kIni, "[Settings]\nResticPath=C:\\" + std::string(1000, 'r') + "\n");
  Settings settings;
  settings.ini_path = kIni;
  std::u16string path, problem;
  EXPECT_FALSE(resolve_from_ini(system, settings, path, problem));
  EXPECT_EQ(problem.size(), 511u);
}

TEST(SearchPath, UsesAbsoluteEntriesOnlyInOrder) {
  FakeConfigSystem system;
  system.folder = u"C:\\Plugin";
  const std::u16string long_entry = u"C:\\" + std::u16string(1015, u'l');
  system.variables[u"PATH"] = u" ; bin ;.;D:rel; 'C:\\Single Quoted' ;" + long_entry + u";C:\\Last";
  for (const char16_t* file : {u"bin\\tool.exe", u".\\tool.exe", u"D:rel\\tool.exe", u"C:\\Plugin\\tool.exe",
                               u"C:\\Single Quoted\\single.exe", u"C:\\Last\\tool.exe", u"C:\\Last\\long.exe"})
    system.add_file(file);
  system.add_file(long_entry + u"\\long.exe");

  struct Case {
    std::u16string name;
    bool found;
    std::u16string path;
  };
  const std::vector<Case> cases = {
      {u"tool", true, u"C:\\Last\\tool.exe"},
      {u"tool.exe", true, u"C:\\Last\\tool.exe"},
      {u"single", true, u"C:\\Single Quoted\\single.exe"},
      {u"long", true, u"C:\\Last\\long.exe"},
      {u"missing", false, u""},
      {std::u16string(256, u't'), false, u""},
  };
  for (const Case& c : cases) {
    std::u16string path;
    EXPECT_EQ(search_path(system, c.name, path, kPathCapacity), c.found) << narrow(c.name);
    if (c.found) {
      EXPECT_EQ(path, c.path);
    }
  }
  std::u16string path;
  EXPECT_FALSE(search_path(system, u"tool", path, 10)) << "a full path that does not fit is skipped";

  system.variables.erase(u"PATH");
  EXPECT_FALSE(search_path(system, u"tool", path, kPathCapacity));
}

TEST(FindProgram, PluginFolderBeforePath) {
  FakeConfigSystem system;
  system.folder = u"C:\\Plugin\\";
  system.variables[u"PATH"] = u"C:\\Tools";
  system.add_file(u"C:\\Plugin\\both.exe");
  system.add_file(u"C:\\Tools\\both.exe");
  system.add_file(u"C:\\Tools\\only.exe");
  system.add_file(u"C:\\Tools\\script.cmd");
  std::u16string path;
  EXPECT_TRUE(find_program(system, u"both", path, kPathCapacity));
  EXPECT_EQ(path, u"C:\\Plugin\\both.exe");
  EXPECT_TRUE(find_program(system, u"only", path, kPathCapacity));
  EXPECT_EQ(path, u"C:\\Tools\\only.exe");
  EXPECT_TRUE(find_program(system, u"script.cmd", path, kPathCapacity));
  EXPECT_EQ(path, u"C:\\Tools\\script.cmd");
  EXPECT_FALSE(find_program(system, u"script", path, kPathCapacity));
}

TEST(ResticVersionMessage, NamesWhatIsTooOld) {
  const std::string needs =
      "The plugin needs restic 0.17.1 or newer: older versions report a wrong password, a missing or locked "
      "repository all alike. Please update restic (https://github.com/restic/restic/releases).";
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {kVersionUnknown, ""},
      {kVersionNoJson,
       "C:\\r.exe is older than restic 0.17.0 (it does not report its version as JSON), or not restic. " + needs},
      {16003, "C:\\r.exe is restic 0.16.3. " + needs},
      {17000, "C:\\r.exe is restic 0.17.0. " + needs},
      {17001, ""},
      {18000, ""},
      {1002003, ""},
  };
  for (const auto& [version, message] : cases)
    EXPECT_EQ(narrow(restic_version_message(u"C:\\r.exe", version)), message) << version;
}

}  // namespace
}  // namespace tarnwick
