// The configuration report: the settings in effect, masked, without secrets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_report.h"
#include "support/text.h"
#include "testing/fake_config_system.h"

namespace tarnwick {
namespace {

using testing::FakeConfigSystem;

std::vector<std::string> narrow(const std::vector<std::u16string>& lines) {
  std::vector<std::string> result;
  for (const std::u16string& line : lines) result.push_back(to_utf8(line).value_or("(invalid)"));
  return result;
}

TEST(ConfigurationReport, WithoutAnIniFile) {
  FakeConfigSystem system;
  system.variables[u"PATH"] = u"C:\\Tools";
  system.add_file(u"C:\\Tools\\restic.exe");
  Settings settings;
  EXPECT_FALSE(parse_settings(system, u"", settings));
  const std::vector<std::string> expected = {
      "Configuration: ",
      "  ResticPath resolved to: C:\\Tools\\restic.exe",
      "  RootName: Tarnwick; LogPath: C:\\Logs\\t.log",
      "  SnapshotTimeFormat: YYYY-MM-DD_hh-mm-ss; SnapshotCacheMB: 512",
      "  CsvSeparator: ; (the Windows list separator)",
      "  PasswordTimeoutSeconds: 1800; PasswordTimeoutResetOnUse: no; SnapshotListRefreshSeconds: 60; "
      "ConnectionLog: yes",
      "  0 repositories:",
  };
  EXPECT_EQ(narrow(configuration_report(settings, u"C:\\Logs\\t.log", ';', false)), expected);
}

TEST(ConfigurationReport, ShowsEachRepositoryMaskedAndWithoutSecrets) {
  FakeConfigSystem system;
  system.folder = u"C:\\Plugin";
  system.add_file(u"C:\\Plugin\\pw.txt");
  system.add_file(u"C:\\Cfg\\Tarnwick.ini",
                  "[Settings]\n"
                  "ResticPath=C:\\Missing\\restic.exe\n"
                  "SnapshotTimeFormat=bad/\n"
                  "SnapshotCacheMB=2048\n"
                  "CsvSeparator=tab\n"
                  "PasswordTimeoutResetOnUse=yes\n"
                  "ConnectionLog=off\n"
                  "[Repositories]\n"
                  "Cloud=rest:https://user:hunter2@backup.example.com/repo\n"
                  "Local=C:\\Backup\n"
                  "[Repository: Cloud]\n"
                  "PasswordFile=pw.txt\n"
                  "AWS_ACCESS_KEY_ID=AKIAEXAMPLE\n"
                  "AWS_SECRET_ACCESS_KEY=wJalrSECRET\n"
                  "s3.region=\n"
                  "s3.storage-class=STANDARD\n"
                  "[Repository: Local]\n"
                  "PasswordCommand=\"unclosed\n");
  Settings settings;
  ASSERT_TRUE(parse_settings(system, u"C:\\Cfg\\Tarnwick.ini", settings));
  const std::vector<std::string> expected = {
      "Configuration: C:\\Cfg\\Tarnwick.ini",
      "  restic.exe: ResticPath=C:\\Missing\\restic.exe (set in C:\\Cfg\\Tarnwick.ini) does not exist or is not a "
      "file: C:\\Missing\\restic.exe",
      "  RootName: Tarnwick; LogPath: ",
      "  SnapshotTimeFormat: YYYY-MM-DD_hh-mm-ss (the configured one is unusable, default used); SnapshotCacheMB: "
      "2048 (512 used: 32-bit plug-in)",
      "  CsvSeparator: tab",
      "  PasswordTimeoutSeconds: 1800; PasswordTimeoutResetOnUse: yes; SnapshotListRefreshSeconds: 60; "
      "ConnectionLog: no",
      "  2 repositories:",
      "    Cloud = rest:https://***@backup.example.com/repo",
      "      PasswordFile: C:\\Plugin\\pw.txt",
      "      AWS_ACCESS_KEY_ID=AKIAEXAMPLE",
      "      (AWS_SECRET_ACCESS_KEY is asked for)",
      "      -o s3.storage-class=STANDARD",
      "    Local = C:\\Backup",
      "      unusable: PasswordCommand=\"unclosed (set in [Repository: Local] of C:\\Cfg\\Tarnwick.ini) has a quote "
      "that is not closed.",
  };
  const std::vector<std::string> lines = narrow(configuration_report(settings, u"", '\t', true));
  EXPECT_EQ(lines, expected);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos);
    EXPECT_EQ(line.find("wJalr"), std::string::npos);
  }
  // The 64-bit build applies what is configured.
  EXPECT_EQ(narrow(configuration_report(settings, u"", '\t', false))[3],
            "  SnapshotTimeFormat: YYYY-MM-DD_hh-mm-ss (the configured one is unusable, default used); "
            "SnapshotCacheMB: 2048");
}

}  // namespace
}  // namespace tarnwick
