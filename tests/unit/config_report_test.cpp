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
      "      AWS_ACCESS_KEY_ID=<11 characters>",
      "      (AWS_SECRET_ACCESS_KEY is asked for)",
      "      -o s3.storage-class=STANDARD",
      "    Local = C:\\Backup",
      "      unusable: PasswordCommand=<9 characters> (set in [Repository: Local] of C:\\Cfg\\Tarnwick.ini) has a "
      "quote that is not closed.",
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

// Password commands, -o values, the section's variables and rclone's
// connection strings can all carry a secret: the report says what is set and
// how long it is, with the program of a command and only harmless values.
TEST(ConfigurationReport, DescribesValuesThatCanHoldSecrets) {
  FakeConfigSystem system;
  system.add_file(u"C:\\Tools\\get.exe");
  system.add_file(u"C:\\Cfg\\Tarnwick.ini",
                  "[Repositories]\n"
                  "Remote=rclone::s3,provider=AWS,secret_access_key=wJalrSECRET,region='eu:1':bucket/repo\n"
                  "[Repository: Remote]\n"
                  "PasswordCommand=\"C:\\Tools\\get.exe\" --token tok3nSECRET\n"
                  "AWS_PROFILE=backup\n"
                  "RESTIC_AWS_ASSUME_ROLE_EXTERNAL_ID=ext3rnSECRET\n"
                  "sftp.command=plink -pw plinkSECRET host\n"
                  "rclone.args=serve restic --stdio --s3-secret-access-key argSECRET\n"
                  "s3.region=eu-west-1\n"
                  "rclone.connections=8\n");
  Settings settings;
  ASSERT_TRUE(parse_settings(system, u"C:\\Cfg\\Tarnwick.ini", settings));
  const std::vector<std::string> lines = narrow(configuration_report(settings, u"", ',', false));
  const std::vector<std::string> expected = {
      "    Remote = rclone::s3,provider=***,secret_access_key=***,region=***:bucket/repo",
      "      PasswordCommand: <38 characters, program C:\\Tools\\get.exe>",
      "      AWS_PROFILE=backup",
      "      RESTIC_AWS_ASSUME_ROLE_EXTERNAL_ID=<12 characters>",
      "      -o sftp.command=<26 characters, program plink>",
      "      -o rclone.args=<53 characters>",
      "      -o s3.region=eu-west-1",
      "      -o rclone.connections=8",
  };
  ASSERT_EQ(lines.size(), 7 + expected.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 7, lines.end()), expected);
  for (const std::string& line : lines) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

}  // namespace
}  // namespace tarnwick
