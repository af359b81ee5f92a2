// The sample Tarnwick.ini of the release zip (package/Tarnwick.ini): every
// repository section is accepted once the files it names exist, and the
// defaults it shows commented out are the defaults in force.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "config/config.h"
#include "support/text.h"
#include "testing/fake_config_system.h"

namespace tarnwick {
namespace {

using testing::FakeConfigSystem;

constexpr const char16_t* kIni = u"C:\\Tools\\Tarnwick\\Tarnwick.ini";

std::string read_sample() {
  std::ifstream in(std::string(TARNWICK_FIXTURES) + "/../../package/Tarnwick.ini", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The plug-in installed in C:\Tools\Tarnwick with restic.exe beside it, and the
// files the sample's sections name.
FakeConfigSystem installed_system() {
  FakeConfigSystem system;
  system.folder = u"C:\\Tools\\Tarnwick";
  system.add_file(u"C:\\Tools\\Tarnwick\\restic.exe");
  system.add_file(u"C:\\Users\\Public\\restic\\archive-password.txt");
  system.add_file(u"C:\\Users\\Public\\restic\\server-password.txt");
  system.add_file(u"C:\\Program Files\\Password Tool\\get-password.exe");
  return system;
}

Settings parse(const std::string& text) {
  FakeConfigSystem system = installed_system();
  system.add_file(kIni, text);
  Settings settings;
  EXPECT_TRUE(parse_settings(system, kIni, settings));
  return settings;
}

const Repository* find(const Settings& settings, std::u16string_view alias) {
  for (const auto& repository : settings.repositories) {
    if (repository.alias == alias) return &repository;
  }
  return nullptr;
}

TEST(SampleIni, EveryRepositorySectionIsAccepted) {
  std::string sample = read_sample();
  ASSERT_FALSE(sample.empty()) << "package/Tarnwick.ini not found";
  Settings settings = parse(sample);
  std::vector<std::u16string> aliases;
  for (const auto& repository : settings.repositories) {
    aliases.push_back(repository.alias);
    EXPECT_EQ(repository.unusable, u"") << to_utf8(repository.alias).value_or("?");
  }
  EXPECT_EQ(aliases, (std::vector<std::u16string>{u"Home", u"Archive", u"Office", u"Cloud", u"Server"}));

  const Repository* home = find(settings, u"Home");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(home->location, u"D:\\Backups\\home");
  EXPECT_TRUE(home->PasswordFile.empty() && home->PasswordCommand.empty() && home->environment.empty());

  const Repository* archive = find(settings, u"Archive");
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(archive->PasswordFile, u"C:\\Users\\Public\\restic\\archive-password.txt");

  const Repository* office = find(settings, u"Office");
  ASSERT_NE(office, nullptr);
  EXPECT_EQ(office->location, u"\\\\nas\\backup\\office");
  EXPECT_EQ(office->PasswordCommand, u"\"C:\\Program Files\\Password Tool\\get-password.exe\" --name office");

  const Repository* cloud = find(settings, u"Cloud");
  ASSERT_NE(cloud, nullptr);
  EXPECT_EQ(cloud->location, u"s3:https://s3.eu-central-1.amazonaws.com/example-bucket/restic");
  EXPECT_EQ(cloud->environment.entries(),
            (std::vector<std::u16string_view>{u"AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE",
                                              u"AWS_DEFAULT_REGION=eu-central-1"}));
  EXPECT_EQ(cloud->options.entries(), (std::vector<std::u16string_view>{u"s3.storage-class=STANDARD_IA"}));

  const Repository* server = find(settings, u"Server");
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->location, u"rest:https://backup.example.com:8000/laptop");
  EXPECT_EQ(server->PasswordFile, u"C:\\Users\\Public\\restic\\server-password.txt");
  EXPECT_EQ(server->options.entries(), (std::vector<std::u16string_view>{u"rest.connections=2"}));
  free_settings(settings);
}

TEST(SampleIni, EverySettingIsShownWithItsRealDefault) {
  std::string sample = read_sample();
  ASSERT_FALSE(sample.empty());
  // Switch on every ";Key=value" line of [Settings].
  std::string uncommented;
  std::set<std::string> shown;
  std::string section;
  static const std::regex kCommentedEntry(R"(^;([A-Za-z]+)=(.*)$)");
  std::istringstream lines(sample);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') section = line;
    std::smatch match;
    if (section == "[Settings]" && std::regex_match(line, match, kCommentedEntry)) {
      EXPECT_TRUE(shown.insert(match[1]).second) << "shown twice: " << line;
      line = line.substr(1);
    }
    uncommented += line + "\n";
  }
  EXPECT_EQ(shown, (std::set<std::string>{"ResticPath", "RootName", "PasswordTimeoutSeconds",
                                          "PasswordTimeoutResetOnUse", "SnapshotTimeFormat", "CsvSeparator",
                                          "ConnectionLog", "SnapshotListRefreshSeconds", "SnapshotCacheMB"}));

  Settings defaults;
  FakeConfigSystem system = installed_system();
  EXPECT_FALSE(parse_settings(system, u"", defaults));  // no file: the defaults alone
  Settings as_shipped = parse(sample);
  Settings switched_on = parse(uncommented);
  for (const Settings* settings : {&as_shipped, &switched_on}) {
    SCOPED_TRACE(settings == &as_shipped ? "as shipped" : "with every default switched on");
    EXPECT_EQ(settings->restic_exe, u"C:\\Tools\\Tarnwick\\restic.exe");
    EXPECT_EQ(settings->restic_problem, u"");
    EXPECT_EQ(settings->RootName, defaults.RootName);
    EXPECT_EQ(settings->LogPath, u"");
    EXPECT_EQ(settings->PasswordTimeoutSeconds, defaults.PasswordTimeoutSeconds);
    EXPECT_EQ(settings->PasswordTimeoutResetOnUse, defaults.PasswordTimeoutResetOnUse);
    EXPECT_EQ(settings->SnapshotCacheMB, defaults.SnapshotCacheMB);
    EXPECT_EQ(settings->SnapshotListRefreshSeconds, defaults.SnapshotListRefreshSeconds);
    EXPECT_EQ(settings->ConnectionLog, defaults.ConnectionLog);
    EXPECT_EQ(settings->CsvSeparator, defaults.CsvSeparator);
    EXPECT_EQ(settings->SnapshotTimeFormat, defaults.SnapshotTimeFormat);
    EXPECT_FALSE(settings->time_format_unusable);
  }
  free_settings(as_shipped);
  free_settings(switched_on);
}

}  // namespace
}  // namespace tarnwick
