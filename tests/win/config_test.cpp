// The configuration on Windows: where Tarnwick.ini is found, reading it for
// real, paths resolved against the plug-in folder, and the program search.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"
#include "config/restic_check.h"
#include "plugin/apply_settings.h"
#include "plugin/host.h"
#include "plugin/restic_gate.h"
#include "snapshots/listing_cache.h"
#include "support/text.h"
#include "support/win_util.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

std::u16string u16(const fs::path& path) { return as_u16(path.wstring().c_str()); }

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string utf16le(std::u16string_view text) {
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) bytes += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  return bytes;
}

// A fresh folder per test with a plug-in folder and an APPDATA of its own.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    root_ = fs::path(temp) / ("tarnwick-config-" + std::to_string(GetCurrentProcessId()) + "-" +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    plugin_ = root_ / "plug in";
    appdata_ = root_ / "appdata";
    fs::create_directories(plugin_);
    fs::create_directories(appdata_);
    set_plugin_folder_from_module_path(u16(plugin_ / "Tarnwick.wfx64").c_str());
    SetEnvironmentVariableW(L"APPDATA", appdata_.wstring().c_str());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  Settings load(bool expect_read = true) {
    Settings settings;
    EXPECT_EQ(load_settings(settings), expect_read);
    return settings;
  }

  fs::path root_, plugin_, appdata_;
};

TEST_F(ConfigTest, TheMorventFileUnderAppDataWinsOverThePluginFolders) {
  EXPECT_EQ(std::u16string(plugin_folder()), u16(plugin_));
  const fs::path morvent = appdata_ / "Morvent" / "Tarnwick.ini";
  write_file(morvent, "[Settings]\nRootName=From AppData\n");
  write_file(plugin_ / "Tarnwick.ini", "[Settings]\nRootName=From Plugin\n");
  Settings settings = load();
  EXPECT_EQ(settings.RootName, u"From AppData");
  EXPECT_EQ(settings.ini_path, u16(morvent));

  // APPDATA written with a trailing backslash and spaces still leads there.
  SetEnvironmentVariableW(L"APPDATA", (L" " + appdata_.wstring() + L"\\ ").c_str());
  EXPECT_EQ(load().RootName, u"From AppData");

  fs::remove(morvent);
  settings = load();
  EXPECT_EQ(settings.RootName, u"From Plugin");
  EXPECT_EQ(settings.ini_path, u16(plugin_ / "Tarnwick.ini"));

  fs::remove(plugin_ / "Tarnwick.ini");
  settings = load(false);
  EXPECT_EQ(settings.ini_path, u16(plugin_ / "Tarnwick.ini")) << "the plug-in folder's name, though missing";
  EXPECT_EQ(settings.RootName, u"Tarnwick");
  EXPECT_TRUE(settings.repositories.empty());

  fs::create_directories(plugin_ / "Tarnwick.ini");
  EXPECT_EQ(load(false).RootName, u"Tarnwick") << "a directory in the file's place";
}

TEST_F(ConfigTest, ReadsUtf16FilesAndLeavesFilesAboveFourMebibytes) {
  const std::u16string text = u"[Settings]\r\nRootName=Sicherung \u00FC\u4E2D\r\n[Repositories]\r\nHome=C:\\Backup\r\n";
  write_file(plugin_ / "Tarnwick.ini", utf16le(text));
  Settings settings = load();
  EXPECT_EQ(settings.RootName, u"Sicherung \u00FC\u4E2D");
  ASSERT_EQ(settings.repositories.size(), 1u);

  std::string exact = "[Settings]\nRootName=Exact\n";
  exact.resize(4194304, ' ');
  write_file(plugin_ / "Tarnwick.ini", exact);
  EXPECT_EQ(load().RootName, u"Exact");

  exact.push_back(' ');
  write_file(plugin_ / "Tarnwick.ini", exact);
  EXPECT_EQ(load(false).RootName, u"Tarnwick");

  write_file(plugin_ / "Tarnwick.ini", std::string(10 * 1024 * 1024, '['));
  EXPECT_EQ(load(false).RootName, u"Tarnwick");
}

TEST_F(ConfigTest, ReadsAFileSomeoneElseHasOpenForWriting) {
  const fs::path ini = plugin_ / "Tarnwick.ini";
  write_file(ini, "[Settings]\nRootName=Shared\n");
  UniqueFileHandle writer(CreateFileW(ini.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(writer);
  EXPECT_EQ(load().RootName, u"Shared");
}

TEST_F(ConfigTest, SectionPathsResolveAgainstThePluginFolder) {
  write_file(plugin_ / "pw.txt", "secret\n");
  write_file(root_ / "Pass Tool" / "get.exe", "MZ");
  const std::string tool = (root_ / "Pass Tool" / "get.exe").string();
  write_file(plugin_ / "Tarnwick.ini",
             "[Repositories]\nHome=C:\\Backup\nWork=D:\\Backup\nThird=E:\\Backup\n"
             "[Repository: Home]\nPasswordFile=pw.txt\n"
             "[Repository: Work]\nPasswordCommand=" + tool + "\n"
             "[Repository: Third]\nPasswordFile=\\pw.txt\n");
  Settings settings = load();
  ASSERT_EQ(settings.repositories.size(), 3u);
  EXPECT_EQ(settings.repositories[0].PasswordFile, u16(plugin_) + u"\\pw.txt");
  EXPECT_EQ(settings.repositories[1].PasswordCommand, u"\"" + u16(root_ / "Pass Tool" / "get.exe") + u"\"");
  EXPECT_EQ(settings.repositories[1].unusable, u"");
  EXPECT_NE(settings.repositories[2].unusable.find(u"depends on the current drive or folder."), std::u16string::npos);
}

TEST_F(ConfigTest, ProgramSearchUsesThePluginFolderThenPath) {
  const fs::path path_dir = root_ / "path dir";
  write_file(path_dir / "tool.exe", "MZ");
  write_file(path_dir / "both.exe", "MZ");
  write_file(plugin_ / "both.exe", "MZ");
  write_file(root_ / "relative" / "rel.exe", "MZ");
  wchar_t saved_path[32767];
  DWORD saved = GetEnvironmentVariableW(L"PATH", saved_path, 32767);
  SetCurrentDirectoryW(root_.wstring().c_str());
  SetEnvironmentVariableW(L"PATH", (L"relative;;\"" + path_dir.wstring() + L"\"").c_str());

  char16_t found[kPathCapacity];
  EXPECT_TRUE(search_path(u"tool", found, kPathCapacity));
  EXPECT_EQ(std::u16string(found), u16(path_dir / "tool.exe"));
  EXPECT_TRUE(find_program(u"both", found, kPathCapacity));
  EXPECT_EQ(std::u16string(found), u16(plugin_ / "both.exe"));
  EXPECT_FALSE(find_program(u"rel", found, kPathCapacity)) << "relative PATH entries are never searched";
  EXPECT_EQ(found[0], 0);

  write_file(plugin_ / "Tarnwick.ini", "[Settings]\nResticPath=tool\n");
  Settings settings = load();
  EXPECT_EQ(settings.restic_exe, u16(path_dir / "tool.exe"));
  EXPECT_EQ(settings.restic_problem, u"");

  SetEnvironmentVariableW(L"PATH", saved ? saved_path : nullptr);
}

TEST_F(ConfigTest, ApplyingSetsTheConnectionLogSwitch) {
  write_file(plugin_ / "Tarnwick.ini", "[Settings]\nConnectionLog=off\nRootName=Applied\nCsvSeparator=|\n");
  Settings settings;
  EXPECT_TRUE(apply_settings(settings));
  EXPECT_EQ(host().connection_log.load(), 0);
  EXPECT_EQ(effective_csv_separator(settings), '|');
  settings.CsvSeparator = 0;
  char separator = effective_csv_separator(settings);
  EXPECT_TRUE(separator >= 0x21 && separator <= 0x7E && separator != '"') << int(separator);
  free_settings(settings);
  EXPECT_TRUE(settings.repositories.empty());

  char16_t root_name[260];
  load_root_name(root_name, 260);
  EXPECT_EQ(std::u16string(root_name), u"Applied");
  load_root_name(root_name, 4);
  EXPECT_EQ(std::u16string(root_name), u"App");

  write_file(plugin_ / "Tarnwick.ini", "[Settings]\nConnectionLog=yes\n");
  EXPECT_TRUE(apply_settings(settings));
  EXPECT_EQ(host().connection_log.load(), 1);
}

// The 32-bit plug-in caps the listing cache at 512 MiB, whatever the INI asks;
// the 64-bit one applies the setting as it is.
TEST_F(ConfigTest, ApplyingSetsTheCacheBudgetCappedInThe32BitBuild) {
  const bool is_32bit = sizeof(void*) == 4;
  struct Case {
    const char* value;
    uint64_t budget;
  } cases[] = {
      {"100", 100ull << 20},
      {"512", 512ull << 20},
      {"513", is_32bit ? 512ull << 20 : 513ull << 20},
      {"4096", is_32bit ? 512ull << 20 : 4096ull << 20},
      {"0", 0},
  };
  for (const auto& c : cases) {
    write_file(plugin_ / "Tarnwick.ini", std::string("[Settings]\nSnapshotCacheMB=") + c.value + "\n");
    Settings settings;
    EXPECT_TRUE(apply_settings(settings));
    EXPECT_EQ(listing_cache().budget, c.budget) << c.value;
    free_settings(settings);
  }
  set_cache_budget(kDefaultCacheBudget);
}

TEST_F(ConfigTest, ResticReadyNeedsResticAndAUsableRepository) {
  Settings settings;
  Repository repository;
  repository.alias = u"Home";
  settings.restic_exe = u"restic.exe";
  EXPECT_EQ(check_restic_ready(settings, repository, nullptr, nullptr), ResticCheck::refused) << "not resolved";
  // An absolute path whose attributes cannot be read is not version-checked.
  settings.restic_exe = u16(root_ / "gone" / "restic.exe");
  EXPECT_EQ(check_restic_ready(settings, repository, nullptr, nullptr), ResticCheck::ready);
  repository.unusable = u"PasswordFile=x (set in [Repository: Home] of C:\\t.ini) is too long.";
  EXPECT_EQ(check_restic_ready(settings, repository, nullptr, nullptr), ResticCheck::refused);
}

}  // namespace
}  // namespace tarnwick
