// Tarnwick.ini into Settings: location, global keys, [Repositories], the
// gathering of repository sections, the plug-in folder and the name=value lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/paths.h"
#include "support/mask.h"
#include "support/text.h"
#include "testing/fake_config_system.h"

namespace tarnwick {
namespace {

using testing::FakeConfigSystem;

constexpr const char16_t* kIni = u"C:\\Cfg\\Tarnwick.ini";

Settings parse(const std::string& ini_utf8, FakeConfigSystem system = {}) {
  system.add_file(kIni, ini_utf8);
  Settings settings;
  EXPECT_TRUE(parse_settings(system, kIni, settings));
  return settings;
}

TEST(ParseSettings, WithoutAFileEverythingIsDefault) {
  FakeConfigSystem system;
  system.folder = u"C:\\Plugin";
  system.add_file(u"C:\\Plugin\\restic.exe");
  for (std::u16string_view name : {std::u16string_view(), std::u16string_view(u"C:\\Cfg\\missing.ini")}) {
    Settings settings;
    settings.RootName = u"left over";
    settings.repositories.resize(2);
    EXPECT_FALSE(parse_settings(system, name, settings));
    EXPECT_EQ(settings.ini_path, name);
    EXPECT_EQ(settings.restic_exe, u"C:\\Plugin\\restic.exe");
    EXPECT_EQ(settings.restic_problem, u"");
    EXPECT_EQ(settings.RootName, u"Tarnwick");
    EXPECT_EQ(settings.LogPath, u"");
    EXPECT_EQ(settings.SnapshotTimeFormat, "YYYY-MM-DD_hh-mm-ss");
    EXPECT_FALSE(settings.time_format_unusable);
    EXPECT_EQ(settings.PasswordTimeoutSeconds, 1800u);
    EXPECT_FALSE(settings.PasswordTimeoutResetOnUse);
    EXPECT_EQ(settings.SnapshotCacheMB, 512u);
    EXPECT_EQ(settings.SnapshotListRefreshSeconds, 60u);
    EXPECT_TRUE(settings.ConnectionLog);
    EXPECT_EQ(settings.CsvSeparator, 0);
    EXPECT_TRUE(settings.repositories.empty());
  }
}

TEST(ParseSettings, AFileAboveFourMebibytesIsNotRead) {
  FakeConfigSystem system;
  std::string big = "[Settings]\nRootName=Big\n";
  big.resize(kMaxIniBytes + 1, ' ');
  system.add_file(kIni, big);
  Settings settings;
  EXPECT_FALSE(parse_settings(system, kIni, settings));
  EXPECT_EQ(settings.ini_path, kIni);
  EXPECT_EQ(settings.RootName, u"Tarnwick");
}

// Every value is rendered as text so one table covers all keys.
std::string field(const Settings& s, std::string_view name) {
  auto narrow = [](const std::u16string& t) { return to_utf8(t).value_or("?"); };
  if (name == "RootName") return narrow(s.RootName);
  if (name == "LogPath") return narrow(s.LogPath);
  if (name == "PasswordTimeoutSeconds") return std::to_string(s.PasswordTimeoutSeconds);
  if (name == "SnapshotCacheMB") return std::to_string(s.SnapshotCacheMB);
  if (name == "SnapshotListRefreshSeconds") return std::to_string(s.SnapshotListRefreshSeconds);
  if (name == "PasswordTimeoutResetOnUse") return s.PasswordTimeoutResetOnUse ? "yes" : "no";
  if (name == "ConnectionLog") return s.ConnectionLog ? "yes" : "no";
  if (name == "CsvSeparator") return s.CsvSeparator ? std::string(1, s.CsvSeparator) : "(list)";
  if (name == "SnapshotTimeFormat") return s.SnapshotTimeFormat + (s.time_format_unusable ? " (unusable)" : "");
  return "unknown field";
}

struct GlobalCase {
  std::string lines;  // below [Settings]
  const char* field;
  std::string expected;
};

TEST(ParseSettings, GlobalKeysAcceptOrKeepTheirDefault) {
  const std::string name259(259, 'n'), name260(260, 'n');
  const std::vector<GlobalCase> cases = {
      {"PasswordTimeoutSeconds=60\nPasswordTimeoutSeconds=120", "PasswordTimeoutSeconds", "60"},
      {"PasswordTimeoutSeconds=abc\nPasswordTimeoutSeconds=120", "PasswordTimeoutSeconds", "1800"},
      {"PasswordTimeoutSeconds=4294967296", "PasswordTimeoutSeconds", "1800"},
      {"PasswordTimeoutSeconds=4294967295", "PasswordTimeoutSeconds", "4294967295"},
      {"PasswordTimeoutSeconds=0", "PasswordTimeoutSeconds", "0"},
      {"PasswordTimeoutSeconds=\"90\"", "PasswordTimeoutSeconds", "90"},
      {"PasswordTimeoutSeconds=+5", "PasswordTimeoutSeconds", "1800"},
      {"PasswordTimeoutSeconds=1 0", "PasswordTimeoutSeconds", "1800"},
      {"PasswordTimeoutSeconds=", "PasswordTimeoutSeconds", "1800"},
      {"passwordtimeoutseconds=7", "PasswordTimeoutSeconds", "7"},
      {"SnapshotCacheMB=0", "SnapshotCacheMB", "0"},
      {"SnapshotCacheMB=-1", "SnapshotCacheMB", "512"},
      {"SnapshotListRefreshSeconds=0", "SnapshotListRefreshSeconds", "0"},
      {"SnapshotListRefreshSeconds=1.5", "SnapshotListRefreshSeconds", "60"},
      {"PasswordTimeoutResetOnUse=YES", "PasswordTimeoutResetOnUse", "yes"},
      {"PasswordTimeoutResetOnUse=true", "PasswordTimeoutResetOnUse", "yes"},
      {"PasswordTimeoutResetOnUse=On", "PasswordTimeoutResetOnUse", "yes"},
      {"PasswordTimeoutResetOnUse=1", "PasswordTimeoutResetOnUse", "yes"},
      {"PasswordTimeoutResetOnUse=", "PasswordTimeoutResetOnUse", "no"},
      {"PasswordTimeoutResetOnUse=2\nPasswordTimeoutResetOnUse=yes", "PasswordTimeoutResetOnUse", "no"},
      {"ConnectionLog=no", "ConnectionLog", "no"},
      {"ConnectionLog=FALSE", "ConnectionLog", "no"},
      {"ConnectionLog=off", "ConnectionLog", "no"},
      {"ConnectionLog=0", "ConnectionLog", "no"},
      {"ConnectionLog=", "ConnectionLog", "yes"},
      {"ConnectionLog=nope", "ConnectionLog", "yes"},
      {"CsvSeparator=;", "CsvSeparator", ";"},
      {"CsvSeparator=,", "CsvSeparator", ","},
      {"CsvSeparator=|", "CsvSeparator", "|"},
      {"CsvSeparator=TAB", "CsvSeparator", "\t"},
      {"CsvSeparator=;;", "CsvSeparator", "(list)"},
      {"CsvSeparator=:", "CsvSeparator", "(list)"},
      {"CsvSeparator=\"\t\"", "CsvSeparator", "(list)"},
      {"RootName=My Backups", "RootName", "My Backups"},
      {"RootName=Sicherung \xC3\xBC", "RootName", "Sicherung \xC3\xBC"},
      {"RootName=" + name259, "RootName", name259},
      {"RootName=" + name260, "RootName", "Tarnwick"},
      {"RootName=", "RootName", "Tarnwick"},
      {"RootName=.", "RootName", "Tarnwick"},
      {"RootName=..", "RootName", "Tarnwick"},
      {"RootName=a\x01z", "RootName", "Tarnwick"},
      {"RootName=a/b", "RootName", "Tarnwick"},
      {"RootName=a:b", "RootName", "Tarnwick"},
      {"RootName=a|b", "RootName", "Tarnwick"},
      {"RootName=a*b\nRootName=Later", "RootName", "Tarnwick"},
      {"SnapshotTimeFormat=YYYY-MM-DD hh.mm zzzz", "SnapshotTimeFormat", "YYYY-MM-DD hh.mm zzzz"},
      {"SnapshotTimeFormat=", "SnapshotTimeFormat", "YYYY-MM-DD_hh-mm-ss (unusable)"},
      {"SnapshotTimeFormat=YYYY/MM", "SnapshotTimeFormat", "YYYY-MM-DD_hh-mm-ss (unusable)"},
      {"SnapshotTimeFormat=YYYY" + std::string(61, 'x'), "SnapshotTimeFormat", "YYYY-MM-DD_hh-mm-ss (unusable)"},
      {"SnapshotTimeFormat=YYYY" + std::string(60, 'x'), "SnapshotTimeFormat", "YYYY" + std::string(60, 'x')},
      {"SnapshotTimeFormat=YYYY" + std::string(300, 'x'), "SnapshotTimeFormat", "YYYY-MM-DD_hh-mm-ss (unusable)"},
  };
  for (const GlobalCase& c : cases) {
    Settings settings = parse("[Settings]\n" + c.lines + "\n");
    EXPECT_EQ(field(settings, c.field), c.expected) << c.lines;
  }
}

TEST(ParseSettings, SectionsAndKeysIgnoreCaseAndOtherSectionsAreIgnored) {
  Settings settings = parse(
      "RootName=before any section\n"
      "[  settings  ]\nROOTNAME=First\n"
      "[Other]\nPasswordTimeoutSeconds=5\n"
      "[LOGGING]\nlogpath=%TEMP%\\a.log\nLogPath=C:\\second.log\n"
      "[Settings\nSnapshotCacheMB=9\n");
  EXPECT_EQ(settings.RootName, u"First");
  EXPECT_EQ(settings.PasswordTimeoutSeconds, 1800u);
  EXPECT_EQ(settings.LogPath, u"%TEMP%\\a.log");
  EXPECT_EQ(settings.SnapshotCacheMB, 512u) << "a header without ] keeps the previous section";
}

TEST(ParseSettings, LogPathOfAThousandAndTwentyFourCharactersIsIgnored) {
  EXPECT_EQ(parse("[Logging]\nLogPath=C:\\" + std::string(1021, 'l') + "\nLogPath=C:\\b.log\n").LogPath, u"");
  EXPECT_EQ(parse("[Logging]\nLogPath=C:\\" + std::string(1020, 'l') + "\n").LogPath.size(), 1023u);
  EXPECT_EQ(parse("[Logging]\nLogPath=\nLogPath=C:\\b.log\n").LogPath, u"");
}

std::vector<std::pair<std::u16string, std::u16string>> repositories(const Settings& settings) {
  std::vector<std::pair<std::u16string, std::u16string>> result;
  for (const Repository& r : settings.repositories) result.emplace_back(r.alias, r.location);
  return result;
}

TEST(ParseSettings, RepositoriesKeepOrderFirstSpellingAndLastLocation) {
  const std::string alias259(259, 'r'), alias260(260, 'r');
  Settings settings = parse(
      "[Repositories]\n"
      "Home=C:\\Backup\n"
      "'Quoted Name' = sftp:user@host:/srv/restic\n"
      "Work=\n"
      "a/b=C:\\x\n"
      "a:b=C:\\x\n"
      "..=C:\\x\n"
      "\"\"=C:\\x\n"
      "tab\there=C:\\x\n" +
      alias260 + "=C:\\x\n" + alias259 + "=C:\\y\n" +
      "Long=C:\\" + std::string(1021, 'l') + "\n"
      "home=D:\\Backup\n"
      "[repositories]\n"
      "Second=s3:https://s3.example.com/bucket\n");
  using Pairs = std::vector<std::pair<std::u16string, std::u16string>>;
  EXPECT_EQ(repositories(settings), (Pairs{{u"Home", u"D:\\Backup"},
                                           {u"Quoted Name", u"sftp:user@host:/srv/restic"},
                                           {std::u16string(259, u'r'), u"C:\\y"},
                                           {u"Second", u"s3:https://s3.example.com/bucket"}}));
}

// restic's URL parser ends a host at "/", "?" or "#" and quotes a stray "%":
// its message would show part of the password, and the location never works.
TEST(ParseSettings, ALocationWhosePasswordResticCannotReadIsRefusedWithoutShowingIt) {
  const struct {
    std::string location;
    bool refused;
  } cases[] = {
      {"rest:https://user:SEC/RET@backup.example.com:8000/repo", true},
      {"rest:https://user:1234/RET@backup.example.com:8000/repo", true},  // Go: host "user", port 1234
      {"s3:https://key:SE?CRET@s3.example.com/bucket", true},
      {"rest:https://user:SE#CRET@h/repo", true},
      {"rest:https://user:SEC%zzRET@h/repo", true},
      {"rest:https://user:SECRET%@h/repo", true},
      {"rest:https://user:SECRET%4@h/repo", true},
      {"rest:https://us%zzer:SECRET@h/repo", true},
      {"rest:https://a@b:SEC/RET@h/repo", true},
      {"rest:https://host:8000/alice@example.com/", true},  // the path's "@" is written %40 then
      // written %-encoded, or an "@" that Go reads in the host part, or no password: restic reads these
      {"rest:https://user:SEC%2FRET%3f%23%25@h:8000/repo", false},
      {"rest:https://alice@example.com:pw@h:8000/alice@example.com/", false},
      {"rest:https://host/alice@example.com/", false},
      {"rest:http://[::1]:8000/alice@example.com/", false},
      {"rest:https://user:secret@h/100%25", false},
      {"sftp:user@host:/srv/50%", false},
      {"C:\\Backup%zz", false},
  };
  for (const auto& c : cases) {
    Settings settings = parse("[Repositories]\nCloud=" + c.location + "\n");
    ASSERT_EQ(settings.repositories.size(), 1u);
    const std::u16string& unusable = settings.repositories[0].unusable;
    if (!c.refused) {
      EXPECT_EQ(unusable, u"") << c.location;
      continue;
    }
    char16_t masked[1024];
    const std::u16string location = to_utf16(c.location).value();
    mask_url_credentials(location.c_str(), masked, 1024);
    EXPECT_EQ(unusable, u"Cloud=" + std::u16string(masked) +
                            u" (set in [Repositories] of C:\\Cfg\\Tarnwick.ini) has a user name or password restic "
                            u"cannot read: write / ? # and a % that starts no escape in it %-encoded, as %2F %3F "
                            u"%23 %25 (an @ in the path after a port as %40).")
        << c.location;
    EXPECT_EQ(unusable.find(u"SEC"), std::u16string::npos) << c.location;
  }
}

TEST(ParseSettings, RepositorySectionsMergeIntoTheirRepositoryWhateverTheOrder) {
  FakeConfigSystem system;
  system.folder = u"C:\\Plugin";
  system.add_file(u"C:\\Plugin\\pw.txt");
  system.add_file(u"C:\\Plugin\\other.txt");
  Settings settings = parse(
      "[Repository: HOME]\n"
      "PasswordFile=pw.txt\n"
      "[Repository: Orphan]\n"
      "PasswordFile=pw.txt\n"
      "[Repositories]\n"
      "Home=C:\\Backup\n"
      "Work=D:\\Backup\n"
      "[Repository:   home  ]\n"
      "PasswordFile=other.txt\n"
      "AWS_PROFILE=backup\n"
      "[Repository:]\n"
      "AWS_PROFILE=ignored\n"
      "[Repository: " + std::string(260, 'w') + "]\n"
      "AWS_PROFILE=ignored\n",
      system);
  ASSERT_EQ(settings.repositories.size(), 2u);
  const Repository& home = settings.repositories[0];
  EXPECT_EQ(home.PasswordFile, u"C:\\Plugin\\pw.txt") << "the first occurrence over all sections of an alias";
  EXPECT_EQ(home.environment.entries(), std::vector<std::u16string_view>{u"AWS_PROFILE=backup"});
  EXPECT_EQ(home.unusable, u"");
  const Repository& work = settings.repositories[1];
  EXPECT_EQ(work.PasswordFile, u"");
  EXPECT_TRUE(work.environment.empty());
}

TEST(ParseSettings, BadInputNeverBreaksTheLoad) {
  std::string binary;
  for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>((i * 131) & 0xFF));
  const std::vector<std::string> inputs = {
      binary,
      "[Settings]\nRootName=" + std::string(100000, 'x') + "\n",
      "[Repositories]\nA=\"unclosed\n[Repository: A]\nPasswordCommand=\"unclosed\n",
      "[Settings]\r\nRootName=\x01\x02\x7F\r\n[Repository: \x01]\r\n\x01=\x02\r\n",
      std::string(200000, '['),
      std::string(200000, '='),
  };
  for (const std::string& input : inputs) {
    Settings settings = parse(input);
    EXPECT_FALSE(settings.RootName.empty());
  }
}

// Each load reads the file once: ResticPath and the other keys come from the
// same text even when the file is rewritten while it is being loaded.
TEST(ParseSettings, ReadsTheFileOnceForResticPathAndTheRest) {
  struct RewrittenSystem : FakeConfigSystem {
    mutable int reads = 0;
    std::optional<std::string> read_file(std::u16string_view path) const override {
      ++reads;
      if (reads > 1) return "[Settings]\nResticPath=C:\\New\\restic.exe\nRootName=Rewritten\n";
      return FakeConfigSystem::read_file(path);
    }
  };
  RewrittenSystem system;
  system.add_file(u"C:\\Old\\restic.exe");
  system.add_file(u"C:\\New\\restic.exe");
  system.add_file(kIni, "[Settings]\nResticPath=C:\\Old\\restic.exe\nRootName=Original\n");
  Settings settings;
  EXPECT_TRUE(parse_settings(system, kIni, settings));
  EXPECT_EQ(system.reads, 1);
  EXPECT_EQ(settings.restic_exe, u"C:\\Old\\restic.exe");
  EXPECT_EQ(settings.RootName, u"Original");
}

TEST(LocateIniFile, PrefersTheMorventFolderUnderAppData) {
  struct Case {
    const char* name;
    std::u16string appdata;
    bool morvent_file;
    std::u16string folder;
    std::u16string expected;
  };
  const std::vector<Case> cases = {
      {"Morvent file wins", u"C:\\Users\\u\\AppData\\Roaming", true, u"C:\\Plugin",
       u"C:\\Users\\u\\AppData\\Roaming\\Morvent\\Tarnwick.ini"},
      {"trailing separators and spaces", u" C:\\Users\\u\\AppData\\Roaming\\/ ", true, u"C:\\Plugin",
       u"C:\\Users\\u\\AppData\\Roaming\\Morvent\\Tarnwick.ini"},
      {"no Morvent file: the plug-in folder's, existing or not", u"C:\\Users\\u\\AppData\\Roaming", false,
       u"C:\\Plugin", u"C:\\Plugin\\Tarnwick.ini"},
      {"relative APPDATA is not used", u"Roaming", true, u"C:\\Plugin", u"C:\\Plugin\\Tarnwick.ini"},
      {"APPDATA too long", u"C:\\" + std::u16string(1021, u'a'), true, u"C:\\Plugin", u"C:\\Plugin\\Tarnwick.ini"},
      {"drive root plug-in folder", u"", false, u"D:\\", u"D:\\Tarnwick.ini"},
      {"nothing at all", u"", false, u"", u""},
  };
  for (const Case& c : cases) {
    FakeConfigSystem system;
    system.variables[u"APPDATA"] = c.appdata;
    system.folder = c.folder;
    if (c.morvent_file) {
      std::u16string_view root = strip_trailing_separators(trim(c.appdata));
      if (auto file = join_path(root, u"Morvent\\Tarnwick.ini")) system.add_file(*file);
    }
    EXPECT_EQ(locate_ini_file(system), c.expected) << c.name;
  }
}

TEST(PluginFolder, IsTheModulesFolderNormalised) {
  const std::vector<std::pair<std::u16string, std::u16string>> cases = {
      {u"C:\\Program Files\\Tarnwick\\Tarnwick.wfx64", u"C:\\Program Files\\Tarnwick"},
      {u"C:\\Tarnwick.wfx64", u"C:\\"},
      {u"C:/Tarnwick.wfx", u"C:/"},
      {u"\\\\server\\share\\Tarnwick.wfx64", u"\\\\server\\share"},
      {u"C:\\Plugins\\\\Tarnwick.wfx64", u"C:\\Plugins"},
      {u" 'C:\\Plugins' \\Tarnwick.wfx64", u"C:\\Plugins"},
      {u"\"C:\\Plugins\\\"\\Tarnwick.wfx64", u"C:\\Plugins"},
      {u"Tarnwick.wfx64", u""},
      {u"\\Tarnwick.wfx64", u""},
      {u"C:\\" + std::u16string(1010, u'p') + u"\\T.wfx", u"C:\\" + std::u16string(1010, u'p')},
      {u"C:\\" + std::u16string(1014, u'p') + u"\\T.wfx", u""},
  };
  for (const auto& [module, folder] : cases) EXPECT_EQ(plugin_folder_from_module_path(module), folder) << to_utf8(module).value_or("?");

  set_plugin_folder_from_module_path(u"D:\\Tools\\Tarnwick.wfx64");
  EXPECT_EQ(std::u16string(plugin_folder()), u"D:\\Tools");
  set_plugin_folder_from_module_path(nullptr);
  EXPECT_EQ(std::u16string(plugin_folder()), u"");
}

TEST(PathRules, AbsolutePathsAndJoining) {
  for (std::u16string_view path : {u"C:\\x", u"z:/x", u"\\\\server\\share", u"//server", u"C:\\"})
    EXPECT_TRUE(is_absolute_path(path));
  for (std::u16string_view path : {u"C:x", u"\\x", u"x\\y", u"1:\\x", u"", u"C:"})
    EXPECT_FALSE(is_absolute_path(path));
  EXPECT_EQ(join_path(u"C:\\a", u"b"), u"C:\\a\\b");
  EXPECT_EQ(join_path(u"C:\\", u"b"), u"C:\\b");
  EXPECT_EQ(join_path(u"C:/a/", u"b"), u"C:/a/b");
  EXPECT_EQ(join_path(u"C:\\a", std::u16string(1018, u'b'))->size(), 1023u);
  EXPECT_FALSE(join_path(u"C:\\a", std::u16string(1019, u'b')));
}

TEST(NameValueList, AppendsWithinItsCapacityAndFindsWithoutCase) {
  NameValueList list(10);
  EXPECT_TRUE(list.append(u"ab", u"cd"));  // 0 + 2 + 2 + 3 = 7
  EXPECT_TRUE(list.append(u"e", u""));     // 6 + 1 + 0 + 3 = 10
  EXPECT_FALSE(list.append(u"f", u""));    // 8 + 1 + 0 + 3 = 11
  EXPECT_EQ(std::u16string(list.block(), 9), std::u16string(u"ab=cd\0e=\0", 9));
  EXPECT_EQ(list.block()[8], 0);
  EXPECT_EQ(list.entries(), (std::vector<std::u16string_view>{u"ab=cd", u"e="}));
  EXPECT_EQ(std::u16string(list.find(u"AB")), u"ab=cd");
  EXPECT_EQ(std::u16string(list.value(u"aB")), u"cd");
  EXPECT_EQ(std::u16string(list.value(u"E")), u"");
  EXPECT_EQ(list.find(u"a"), nullptr) << "the name must be followed by =";
  EXPECT_EQ(list.find(u"ab=c"), nullptr);
  EXPECT_EQ(list.value(u"x"), nullptr);

  Repository repository;
  EXPECT_EQ(list_value(repository, u"AWS_ACCESS_KEY_ID"), nullptr);
  ASSERT_TRUE(repository.environment.append(u"AWS_ACCESS_KEY_ID", u"AKIA"));
  EXPECT_EQ(std::u16string(list_value(repository, u"aws_access_key_id")), u"AKIA");
}

TEST(CsvSeparator, ConfiguredElseUsableListSeparatorElseComma) {
  EXPECT_EQ(csv_separator_for(';', u","), ';');
  EXPECT_EQ(csv_separator_for('\t', nullptr), '\t');
  EXPECT_EQ(csv_separator_for(0, u";"), ';');
  EXPECT_EQ(csv_separator_for(0, u"~x"), '~');
  EXPECT_EQ(csv_separator_for(0, u"\""), ',');
  EXPECT_EQ(csv_separator_for(0, u" "), ',');
  EXPECT_EQ(csv_separator_for(0, u"\u066C"), ',');
  EXPECT_EQ(csv_separator_for(0, u""), ',');
  EXPECT_EQ(csv_separator_for(0, nullptr), ',');
}

TEST(CacheBudget, ThirtyTwoBitBuildsStopAt512MiB) {
  EXPECT_EQ(cache_budget_bytes(512, false), 536870912u);
  EXPECT_EQ(cache_budget_bytes(4294967295u, false), 4294967295ull * 1048576u);
  EXPECT_EQ(cache_budget_bytes(4294967295u, true), 536870912u);
  EXPECT_EQ(cache_budget_bytes(100, true), 104857600u);
  EXPECT_EQ(cache_budget_bytes(0, true), 0u);
}

}  // namespace
}  // namespace tarnwick
