// The log file under Wine: the line prefix, UTF-8, several writers, folders
// created on the way, and paths that cannot be used.
#include "support/log.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/mask.h"
#include "support/text.h"
#include "support/win_util.h"

using namespace tarnwick;

namespace {

// Only builds a name from the process id and the tick count; it creates nothing. The LogFile tests
// depend on that, since the logger itself has to create the folders.
std::u16string temp_folder() {
  wchar_t base[MAX_PATH];
  GetTempPathW(MAX_PATH, base);
  std::u16string folder = as_u16(base);
  folder += u"tarnwick-log-" + *to_utf16(std::to_string(GetCurrentProcessId())) + u"-" +
            *to_utf16(std::to_string(GetTickCount64()));
  return folder;
}

std::string read_file(const std::u16string& path) {
  // Sharing for writing lets the open succeed even while another handle is writing to the log. If
  // the file cannot be opened the result is empty, and the callers' line counts then fail.
  UniqueFileHandle file(CreateFileW(as_wide(path.c_str()), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
  if (!file) return {};
  std::string content;
  char buffer[65536];
  DWORD read = 0;
  while (ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) content.append(buffer, read);
  return content;
}

// Splits at CR LF only, so a lone CR or LF stays inside its line. For "a\r\nb" it returns just "a"
// and reports a failure, because start is 3 while the size is 4.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "every line ends with CR LF";
  return lines;
}

// The log path is state shared by the whole process. Each test points it at a file two folders
// below one that does not exist yet, and TearDown switches logging off so that later tests do not
// write there.
class LogFile : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = temp_folder();
    path_ = folder_ + u"\\deeper\\still\\tarnwick.log";
    set_log_path(path_.c_str());
  }
  void TearDown() override { set_log_path(u""); }
  std::u16string folder_;
  std::u16string path_;
};

TEST_F(LogFile, WritesPrefixedUtf8LinesAndCreatesItsFolders) {
  ASSERT_TRUE(log_enabled());
  log_line(u"Copy %ls -> %ls%ls", u"\\Home\\snapshots\\x\\Grüße ☃.txt", u"C:\\t\\a.txt", u"");
  std::vector<std::string> lines = lines_of(read_file(path_));
  ASSERT_EQ(lines.size(), 1u);
  std::regex prefix(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[pid \d+ tid \d+\] )");
  EXPECT_TRUE(std::regex_search(lines[0], prefix)) << lines[0];
  // The expected text is spelled as UTF-8 bytes. The literal is split after \x9F because a hex
  // escape takes every hex digit that follows and would swallow the "e".
  EXPECT_NE(lines[0].find("Copy \\Home\\snapshots\\x\\Gr\xC3\xBC\xC3\x9F" "e \xE2\x98\x83.txt -> C:\\t\\a.txt"),
            std::string::npos);
  // The ids must be those of the thread that called log_line, which is this one.
  EXPECT_NE(lines[0].find("[pid " + std::to_string(GetCurrentProcessId()) + " tid " +
                          std::to_string(GetCurrentThreadId()) + "] "),
            std::string::npos);
}

TEST_F(LogFile, CutsLongMessagesToOneLine) {
  std::u16string long_text(5000, u'x');
  log_line(u"%ls", long_text.c_str());
  std::vector<std::string> lines = lines_of(read_file(path_));
  ASSERT_EQ(lines.size(), 1u);
  // The limit covers the prefix as well as the message. With the CR LF that lines_of removes, the
  // entry takes 2047 bytes in the file.
  EXPECT_EQ(lines[0].size(), 2045u);
}

TEST_F(LogFile, WritesLineBreaksInsideAnEntryAsEscapes) {
  // restic's messages span lines; a quoted path could otherwise pose as an entry of its own.
  log_line(u"Error shown to the user: %ls",
           u"Fatal: x\nIs there a repository?\r\n2024-01-01 00:00:00.000 [pid 1 tid 1] y\r");
  // Each break becomes two characters, so 3000 of them grow to 6000 and are certain to be cut.
  std::u16string breaks(3000, u'\n');  // cut between escapes, never inside one
  log_line(u"%ls", breaks.c_str());
  std::vector<std::string> lines = lines_of(read_file(path_));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Error shown to the user: Fatal: x\\nIs there a repository?\\r\\n2024-01-01 00:00:00.000 "
                          "[pid 1 tid 1] y\\r"),
            std::string::npos)
      << lines[0];
  // An upper bound rather than an exact size: where the limit would fall between a backslash and
  // its letter, the line ends one character earlier. The final 'n' checked next shows that the
  // last escape is complete.
  EXPECT_LE(lines[1].size(), 2045u);
  EXPECT_EQ(lines[1].back(), 'n');
  EXPECT_EQ(lines[1].substr(lines[1].find("] ") + 2).find_first_not_of("\\n"), std::string::npos);
}

TEST_F(LogFile, KeepsLinesOfConcurrentWritersWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      // Each thread writes 300 copies of its own letter, so a piece of another thread's line would
      // be visible in the middle.
      std::u16string payload(300, static_cast<char16_t>(u'a' + t));
      for (int i = 0; i < kLines; ++i) log_line(u"writer %d line %d %ls end", t, i, payload.c_str());
    });
  for (std::thread& writer : writers) writer.join();
  std::vector<std::string> lines = lines_of(read_file(path_));
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  // The back reference asks for the captured letter 299 more times, 300 in all, followed by " end"
  // at the end of the line. One digit is enough for the writer because the threads are numbered 0
  // to 7.
  std::regex whole(R"(writer (\d) line (\d+) ([a-h])\3{299} end$)");
  std::vector<int> per_writer(kThreads, 0);
  for (const std::string& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_search(line, match, whole)) << line.substr(0, 120);
    ++per_writer[std::stoi(match[1])];
  }
  // The total of 1600 alone could hide a line lost by one writer and doubled by another; the count
  // for each writer rules that out.
  for (int count : per_writer) EXPECT_EQ(count, kLines);
}

TEST_F(LogFile, RecreatesADeletedFile) {
  log_line(u"first");
  // Windows refuses this while a handle without delete sharing is open, so the logger must not
  // hold one between lines. The second line then has to create the file anew.
  ASSERT_TRUE(DeleteFileW(as_wide(path_.c_str())));
  log_line(u"second");
  std::vector<std::string> lines = lines_of(read_file(path_));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("second"), std::string::npos);
}

TEST(LogPath, UnusablePathsTurnTheLogOff) {
  // A relative path, one without a drive, one relative to a drive's current folder, and an empty
  // one. The first three would depend on the process's current folder or drive.
  for (const char16_t* path : {u"logs\\a.log", u"\\rooted\\a.log", u"C:relative.log", u""}) {
    set_log_path(path);
    EXPECT_FALSE(log_enabled()) << *to_utf8(path);
    log_line(u"nothing is written");  // and nothing fails
  }
}

TEST(LogPath, ExpandsEnvironmentVariables) {
  SetEnvironmentVariableW(L"TARNWICK_LOG_TEST", L"C:\\somewhere");
  // The path becomes absolute only once the variable is expanded, so expansion has to come before
  // the check that rejects relative paths.
  set_log_path(u"%TARNWICK_LOG_TEST%\\plugin-logs\\log.txt");
  char16_t path[1024];
  get_log_path(path, 1024);
  EXPECT_EQ(std::u16string(path), u"C:\\somewhere\\plugin-logs\\log.txt");
  set_log_path(u"");
}

TEST(LogPath, AFileThatCannotBeOpenedLosesOnlyTheLine) {
  std::u16string folder = temp_folder();
  ASSERT_TRUE(CreateDirectoryW(as_wide(folder.c_str()), nullptr));
  // The log path names an existing folder: opening it as a file fails.
  set_log_path(folder.c_str());
  // Setting the path judges only its form, so logging counts as enabled. The failure to open the
  // file comes later, inside log_line, and must not reach the caller.
  EXPECT_TRUE(log_enabled());
  log_line(u"lost");
  set_log_path(u"");
}

}  // namespace
