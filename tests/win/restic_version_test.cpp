// The restic version gate: old and non-JSON versions refused with their
// message, the answer remembered per executable file until the file changes,
// a failed check remembered for a while, the host's cancel followed, and the
// real restic.exe accepted.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "restic/version_check.h"
#include "support/log.h"
#include "support/text.h"
#include "support/win_util.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

std::u16string u16(const fs::path& path) { return as_u16(path.wstring().c_str()); }
std::string narrow(std::u16string_view text) { return to_utf8(text).value_or("(invalid)"); }

// The stand-in restic.exe is built beside the tests' folder.
fs::path stand_in() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(self).parent_path().parent_path() / "stand-in" / "restic.exe";
}

class ResticVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(stand_in())) GTEST_SKIP() << "the stand-in restic.exe is not built";
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    root_ = fs::path(temp) / ("tarnwick-version-" + std::to_string(GetCurrentProcessId()) + "-" +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_);
    log_ = root_ / "test.log";
    set_log_path(u16(log_).c_str());
  }
  void TearDown() override {
    set_log_path(u"");
    SetEnvironmentVariableW(L"TARNWICK_STAND_IN", nullptr);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // A copy of the stand-in under its own name, so that its answer is not cached yet.
  std::u16string restic_copy(const char* name) {
    fs::path copy = root_ / name;
    fs::copy_file(stand_in(), copy, fs::copy_options::overwrite_existing);
    return u16(copy);
  }
  void answer(const std::wstring& script) { SetEnvironmentVariableW(L"TARNWICK_STAND_IN", script.c_str()); }
  std::string message_for(const std::u16string& path, CancelPollFunction poll = nullptr, void* context = nullptr,
                          ResticCheck* check = nullptr) {
    char16_t message[1280];
    ResticCheck result = check_restic_version(path.c_str(), poll, context, message, 1280);
    if (check) *check = result;
    return narrow(message);
  }
  std::string log_text() {
    std::ifstream file(log_, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  fs::path root_, log_;
};

constexpr const char* kNeeds =
    "The plugin needs restic 0.17.1 or newer: older versions report a wrong password, a missing or locked "
    "repository all alike. Please update restic (https://github.com/restic/restic/releases).";

TEST_F(ResticVersionTest, TooOldVersionsAreRefusedWithTheirMessage) {
  struct Case {
    const char* file;
    std::wstring script;
    std::string message;  // after the path
  };
  const Case cases[] = {
      {"old.exe", L"out restic 0.16.4 compiled with go1.21 on windows/amd64",
       " is older than restic 0.17.0 (it does not report its version as JSON), or not restic. "},
      {"v17000.exe", L"out {\"message_type\":\"version\",\"version\":\"0.17.0\"}", " is restic 0.17.0. "},
      {"v17001.exe", L"out {\"message_type\":\"version\",\"version\":\"0.17.1\"}", ""},
      {"v18000.exe", L"out {\"message_type\":\"version\",\"version\":\"0.18.0\"}", ""},
  };
  for (const Case& c : cases) {
    std::u16string path = restic_copy(c.file);
    answer(c.script);
    std::string expected = c.message.empty() ? "" : narrow(path) + c.message + kNeeds;
    EXPECT_EQ(message_for(path), expected) << c.file;
  }
  const std::string log = log_text();
  EXPECT_EQ(count(log, "old.exe reports no version as JSON (it printed: restic 0.16.4 compiled with go1.21 on "
                       "windows/amd64"),
            1u)
      << log;
  EXPECT_EQ(count(log, "v18000.exe is restic 0.18.0"), 1u) << log;
}

TEST_F(ResticVersionTest, TheAnswerIsRememberedUntilTheFileChanges) {
  std::u16string path = restic_copy("restic.exe");
  answer(L"out {\"message_type\":\"version\",\"version\":\"0.17.0\"}");
  EXPECT_NE(message_for(path), "");
  answer(L"out {\"message_type\":\"version\",\"version\":\"0.18.0\"}");
  EXPECT_NE(message_for(path), "") << "same file: the remembered answer";
  EXPECT_EQ(count(log_text(), " is restic 0."), 1u);

  // A newer build in its place (another last-write time) is asked again.
  fs::last_write_time(fs::path(path), fs::last_write_time(fs::path(path)) + std::chrono::hours(1));
  EXPECT_EQ(message_for(path), "");
  EXPECT_EQ(count(log_text(), " is restic 0.18.0"), 1u);
}

TEST_F(ResticVersionTest, AFailedCheckRefusesAndIsRememberedForThatFile) {
  std::u16string path = restic_copy("failing.exe");
  answer(L"err something went wrong\nexit 1");
  const std::string expected = narrow(path) +
                               " could not report its version (something went wrong). It is tried again in a "
                               "minute, or as soon as the file changes.";
  ResticCheck check = ResticCheck::ready;
  EXPECT_EQ(message_for(path, nullptr, nullptr, &check), expected);
  EXPECT_EQ(check, ResticCheck::refused);
  answer(L"out {\"message_type\":\"version\",\"version\":\"0.18.0\"}");
  EXPECT_EQ(message_for(path, nullptr, nullptr, &check), expected) << "remembered: restic is not asked again";
  EXPECT_EQ(check, ResticCheck::refused);
  EXPECT_EQ(count(log_text(), "Version of " + narrow(path) + " not known (something went wrong): refused for 60 s"), 1u)
      << log_text();

  // The same name with other contents is another file: asked at once.
  fs::last_write_time(fs::path(path), fs::last_write_time(fs::path(path)) + std::chrono::hours(1));
  EXPECT_EQ(message_for(path, nullptr, nullptr, &check), "");
  EXPECT_EQ(check, ResticCheck::ready);

  EXPECT_EQ(message_for(u16(root_ / "missing.exe"), nullptr, nullptr, &check), "") << "no attributes: not checked";
  EXPECT_EQ(check, ResticCheck::ready);
}

// A file that cannot be started now (a scanner holding it, Wine's failed start)
// may start a moment later: the failure is shown, not remembered.
TEST_F(ResticVersionTest, AFailedStartIsNotRemembered) {
  std::u16string path = restic_copy("held.exe");
  answer(L"out {\"message_type\":\"version\",\"version\":\"0.18.0\"}");
  ResticCheck check = ResticCheck::ready;
  {
    UniqueFileHandle held(CreateFileW(as_wide(path.c_str()), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held) << GetLastError();
    std::string message = message_for(path, nullptr, nullptr, &check);
    EXPECT_EQ(check, ResticCheck::refused);
    EXPECT_EQ(message.rfind("Cannot start " + narrow(path), 0), 0u) << message;
  }
  EXPECT_EQ(message_for(path, nullptr, nullptr, &check), "") << "started at once once the file is free";
  EXPECT_EQ(check, ResticCheck::ready);
  const std::string log = log_text();
  EXPECT_EQ(count(log, "): asked again at the next call"), 1u) << log;
  EXPECT_EQ(count(log, "held.exe is restic 0.18.0"), 1u) << log;
}

TEST_F(ResticVersionTest, AHangingVersionFollowsTheCancelAndIsAskedAgain) {
  std::u16string path = restic_copy("hanging.exe");
  answer(L"hang");
  int polls = 0;
  auto cancel_on_third_poll = [](void* context) { return ++*static_cast<int*>(context) >= 3 ? 1 : 0; };
  ResticCheck check = ResticCheck::ready;
  EXPECT_EQ(message_for(path, cancel_on_third_poll, &polls, &check), "");
  EXPECT_EQ(check, ResticCheck::cancelled);
  EXPECT_EQ(polls, 3);
  // The user's cancel says nothing about the file: the next call asks again.
  answer(L"out {\"message_type\":\"version\",\"version\":\"0.18.0\"}");
  EXPECT_EQ(message_for(path, nullptr, nullptr, &check), "");
  EXPECT_EQ(check, ResticCheck::ready);
  EXPECT_EQ(count(log_text(), "hanging.exe is restic 0.18.0"), 1u) << log_text();
}

TEST_F(ResticVersionTest, TheRealResticPasses) {
  wchar_t value[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"TARNWICK_RESTIC_EXE", value, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) GTEST_SKIP() << "TARNWICK_RESTIC_EXE is not set";
  std::wstring unix_path(value, n);
  if (!unix_path.empty() && unix_path[0] == L'/') {
    for (wchar_t& c : unix_path)
      if (c == L'/') c = L'\\';
    unix_path = L"Z:" + unix_path;
  }
  std::u16string path = as_u16(unix_path.c_str());
  EXPECT_EQ(message_for(path), "");
  EXPECT_EQ(count(log_text(), " is restic 0."), 1u) << log_text();
}

}  // namespace
}  // namespace tarnwick
