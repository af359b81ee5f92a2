// The plug-in DLL loaded the way the host loads it: the narrow entry points,
// the default root name, commands that need no repository, null arguments,
// loading twice in one process, and unloading while a password expires.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/wfx_interface.h"
#include "support/text.h"
#include "support/win_util.h"

using namespace tarnwick;

namespace {

// Turns a Unix path into one on Wine's Z: drive, which maps the Unix root: "/build/a.dll" becomes
// "Z:\build\a.dll". Each byte is widened on its own, so the path must be ASCII.
std::wstring windows_path(const char* unix_path) {
  std::wstring path = L"Z:";
  for (const char* p = unix_path; *p; ++p) path += *p == '/' ? L'\\' : static_cast<wchar_t>(*p);
  return path;
}

// The pointer types come from the declarations in wfx_interface.h through decltype, so a changed
// signature shows up at compile time. The pointers hold nothing usable before load(), and unload()
// resets only module, so after it they must not be called until the next load().
struct Plugin {
  HMODULE module = nullptr;
  decltype(&FsInitW) init_w;
  decltype(&FsFindFirst) find_first;
  decltype(&FsFindFirstW) find_first_w;
  decltype(&FsFindNext) find_next;
  decltype(&FsFindNextW) find_next_w;
  decltype(&FsFindClose) find_close;
  decltype(&FsGetFile) get_file;
  decltype(&FsGetFileW) get_file_w;
  decltype(&FsExecuteFile) execute;
  decltype(&FsExecuteFileW) execute_w;
  decltype(&FsDisconnectW) disconnect_w;
  decltype(&FsGetDefRootName) def_root_name;

  // Returns void because gtest's ASSERT_ macros need that. A missing export is reported by name
  // and leaves only this function, so load() goes on with the remaining names.
  template <typename F>
  void resolve(F& f, const char* name) {
    f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    ASSERT_NE(f, nullptr) << name;
  }
  void load() {
    module = LoadLibraryW(windows_path(TARNWICK_PLUGIN).c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    resolve(init_w, "FsInitW");
    resolve(find_first, "FsFindFirst");
    resolve(find_first_w, "FsFindFirstW");
    resolve(find_next, "FsFindNext");
    resolve(find_next_w, "FsFindNextW");
    resolve(find_close, "FsFindClose");
    resolve(get_file, "FsGetFile");
    resolve(get_file_w, "FsGetFileW");
    resolve(execute, "FsExecuteFile");
    resolve(execute_w, "FsExecuteFileW");
    resolve(disconnect_w, "FsDisconnectW");
    resolve(def_root_name, "FsGetDefRootName");
  }
  // Clearing module makes a second call harmless. Tests that unload on their own rely on this,
  // because TearDown calls unload() again.
  void unload() {
    if (module) FreeLibrary(module);
    module = nullptr;
  }
};

// A global because the request callback is a plain function pointer with no room for a context
// argument. SetUp clears it before the plug-in is loaded, so a test sees only its own messages.
std::vector<std::wstring> messages;

// Joins a request into one comparable string, such as "8|Tarnwick|No repository password was
// remembered."; null title or text becomes an empty part. It writes nothing into the answer
// buffer.
BOOL WINAPI record_request(int, int type, WCHAR* title, WCHAR* text, WCHAR*, int) {
  messages.push_back(std::to_wstring(type) + L"|" + (title ? title : L"") + L"|" + (text ? text : L""));
  return TRUE;
}

// Points APPDATA at a folder of our own holding Morvent\Tarnwick.ini (or none).
class EntryPoints : public testing::Test {
 protected:
  // APPDATA is redirected before the DLL is loaded, so even code that runs during loading sees the
  // test's folder. No ini is written here: a test that needs one calls write_ini, and the others
  // run without any configuration.
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    appdata_ = std::wstring(temp) + L"tarnwick-entry-" + std::to_wstring(GetTickCount64());
    CreateDirectoryW(appdata_.c_str(), nullptr);
    CreateDirectoryW((appdata_ + L"\\Morvent").c_str(), nullptr);
    SetEnvironmentVariableW(L"APPDATA", appdata_.c_str());
    messages.clear();
    plugin_.load();
    plugin_.init_w(7, nullptr, nullptr, record_request);
  }
  void TearDown() override { plugin_.unload(); }

  // CREATE_ALWAYS drops the former content, so each call must pass the complete ini. The bytes are
  // written as given, with no byte order mark added.
  void write_ini(const std::string& utf8) {
    UniqueFileHandle file(CreateFileW((appdata_ + L"\\Morvent\\Tarnwick.ini").c_str(), GENERIC_WRITE, 0, nullptr,
                                      CREATE_ALWAYS, 0, nullptr));
    DWORD written;
    WriteFile(file.get(), utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
  }

  Plugin plugin_;
  std::wstring appdata_;
};

TEST_F(EntryPoints, NarrowFormsAreNotImplemented) {
  WIN32_FIND_DATAA narrow;
  // Filling the record with 0x55 means the zeros checked below can only come from the call itself.
  memset(&narrow, 0x55, sizeof narrow);
  char path[] = "\\";
  // Clears the thread's last error, so that the value checked next was set by the plug-in and not
  // left over from an earlier call.
  SetLastError(0);
  EXPECT_EQ(plugin_.find_first(path, &narrow), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 120u);
  EXPECT_EQ(narrow.dwFileAttributes, 0u);
  EXPECT_EQ(narrow.cFileName[0], 0);
  EXPECT_EQ(plugin_.find_next(INVALID_HANDLE_VALUE, &narrow), FALSE);
  char local[] = "C:\\x";
  EXPECT_EQ(plugin_.get_file(path, local, 0, nullptr), 6);
}

TEST_F(EntryPoints, NullArgumentsGiveTheDocumentedResults) {
  WIN32_FIND_DATAW record;
  SetLastError(0);
  EXPECT_EQ(plugin_.find_first_w(nullptr, &record), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 87u);
  wchar_t root[] = L"\\";
  EXPECT_EQ(plugin_.find_first_w(root, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 87u);
  EXPECT_EQ(plugin_.find_next_w(INVALID_HANDLE_VALUE, &record), FALSE);
  EXPECT_EQ(plugin_.find_next_w(nullptr, &record), FALSE);
  EXPECT_EQ(plugin_.find_close(INVALID_HANDLE_VALUE), 0);
  EXPECT_EQ(plugin_.get_file_w(nullptr, nullptr, 0, nullptr), 2);
  EXPECT_EQ(plugin_.execute_w(nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(plugin_.execute(nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(plugin_.disconnect_w(nullptr), TRUE);
  // Nothing is returned to compare; the test passes here if the call survives the null buffer.
  plugin_.def_root_name(nullptr, 10);
}

TEST_F(EntryPoints, PathsOutsideTheGrammarAreNotFound) {
  WIN32_FIND_DATAW record;
  // Error 3 (path not found) has to differ from the 18 (no more files) that an empty root gives,
  // so that a wrong path is not mistaken for an empty folder.
  wchar_t unknown_view[] = L"\\Home\\other";
  EXPECT_EQ(plugin_.find_first_w(unknown_view, &record), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 3u);
  // One backslash and 32000 letters, 32001 characters in all and far beyond MAX_PATH, must be
  // refused without overrunning a buffer. A std::wstring is used because the entry point takes a
  // writable pointer.
  std::wstring very_long = L"\\" + std::wstring(32000, L'a');
  EXPECT_EQ(plugin_.find_first_w(very_long.data(), &record), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 3u);
}

TEST_F(EntryPoints, TheRootWithoutIniIsEmpty) {
  WIN32_FIND_DATAW record;
  wchar_t root[] = L"\\";
  // A find-first call has to deliver a record along with its handle. An empty folder has none to
  // give, so it ends with an invalid handle and error 18 rather than an open, empty listing.
  EXPECT_EQ(plugin_.find_first_w(root, &record), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 18u);
}

TEST_F(EntryPoints, AClosedListingHandleAnswersNoMoreFilesAndIsNotFreedTwice) {
  write_ini("[Repositories]\r\nHome=C:\\Backup\r\nWork=D:\\Backup\r\n");
  WIN32_FIND_DATAW record;
  wchar_t root[] = L"\\";
  // find_first already delivers the first record, Home. Work is still waiting when the handle is
  // closed, so a listing that was wrongly kept alive would show itself by returning it.
  HANDLE list = plugin_.find_first_w(root, &record);
  ASSERT_NE(list, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_STREQ(record.cFileName, L"Home");
  EXPECT_EQ(plugin_.find_close(list), 0);
  // Reused memory would give a record here, or crash; a second free corrupts the heap.
  SetLastError(0);
  EXPECT_EQ(plugin_.find_next_w(list, &record), FALSE);
  EXPECT_EQ(GetLastError(), 18u);
  EXPECT_EQ(plugin_.find_close(list), 0);
  // A value this test never received from the plug-in. Both calls must reject it without reading
  // the memory it points to.
  HANDLE made_up = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1000));
  EXPECT_EQ(plugin_.find_next_w(made_up, &record), FALSE);
  EXPECT_EQ(plugin_.find_close(made_up), 0);
  // Handles still open are unaffected.
  HANDLE first = plugin_.find_first_w(root, &record);
  HANDLE second = plugin_.find_first_w(root, &record);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  // Closing first twice must not touch second. That listing has handed out only Home so far, so
  // its next record has to be Work.
  plugin_.find_close(first);
  plugin_.find_close(first);
  ASSERT_EQ(plugin_.find_next_w(second, &record), TRUE);
  EXPECT_STREQ(record.cFileName, L"Work");
  plugin_.find_close(second);
}

TEST_F(EntryPoints, DefaultRootName) {
  char name[64];
  plugin_.def_root_name(name, sizeof name);
  EXPECT_STREQ(name, "Tarnwick");
  // Spoils the first character, so the empty string expected below proves that the terminator was
  // written. A size of 1 has room for nothing else.
  name[0] = 'x';
  plugin_.def_root_name(name, 1);
  EXPECT_STREQ(name, "");
  write_ini("[Settings]\r\nRootName=My Backups\r\n");
  // The ini was written after the plug-in had already answered once with the default, so this
  // shows that the name is looked up again on a later call.
  plugin_.def_root_name(name, sizeof name);
  EXPECT_STREQ(name, "My Backups");
  // "My Backups" needs 11 bytes with its terminator. With 4 available, three letters of "Tarnwick"
  // and the terminator are written, not the start of the configured name.
  plugin_.def_root_name(name, 4);  // does not fit: the fallback, cut
  EXPECT_STREQ(name, "Tar");
  // Under a UTF-8 ANSI code page the snowman converts without loss and the fallback would not
  // apply, so the check is left out there.
  if (GetACP() != CP_UTF8) {
    write_ini("[Settings]\r\nRootName=Backups \xE2\x98\x83\r\n");  // a snowman has no ANSI form
    plugin_.def_root_name(name, sizeof name);
    EXPECT_STREQ(name, "Tarnwick");
  }
}

TEST_F(EntryPoints, OpenOnTheForgetEntryForgetsAndGoesToTheRoot) {
  // The buffer is MAX_PATH long because the plug-in writes the new folder back into it. The result
  // -2 goes together with such a changed path.
  wchar_t remote[MAX_PATH] = L"\\\U0001F5D1 Forget 1 Password";
  wchar_t open[] = L"open";
  EXPECT_EQ(plugin_.execute_w(nullptr, remote, open), -2);
  EXPECT_STREQ(remote, L"\\");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], L"8|Tarnwick|No repository password was remembered.");
  // An ordinary folder gives -1 and its path stays as it was, in contrast to the rewritten path
  // above.
  wchar_t other[MAX_PATH] = L"\\Home\\snapshots";
  EXPECT_EQ(plugin_.execute_w(nullptr, other, open), -1);
  EXPECT_STREQ(other, L"\\Home\\snapshots");
  wchar_t properties[] = L"properties";
  wchar_t forget[MAX_PATH] = L"\\\U0001F5D1 forget 2 Passwords";
  EXPECT_EQ(plugin_.execute_w(nullptr, forget, properties), 0);
}

TEST_F(EntryPoints, TransferModesAreAcknowledged) {
  wchar_t remote[MAX_PATH] = L"\\Home\\x";
  struct {
    const wchar_t* verb;
    int result;
  } cases[] = {{L"mode", 0}, {L"MODE I", 0}, {L"mode A", 0}, {L"modex", 1}, {L"chmod 644", 1}, {L"quote x", 1}};
  for (auto& c : cases) {
    std::wstring verb = c.verb;
    EXPECT_EQ(plugin_.execute_w(nullptr, remote, verb.data()), c.result) << verb;
  }
  // Unlike the narrow listing and copy functions, the narrow execute works and has to agree with
  // the wide one.
  char narrow_remote[MAX_PATH] = "\\Home\\x";
  char narrow_verb[] = "MODE A";
  EXPECT_EQ(plugin_.execute(nullptr, narrow_remote, narrow_verb), 0);
}

TEST_F(EntryPoints, CdFromTheCommandLineWritesTheFolderBack) {
  // The trailing backslash adds no level: from \Home\snapshots, ".." leads to \Home and "hosts"
  // then to \Home\hosts. No ini exists in this test, so the folder is worked out without a
  // configured repository.
  wchar_t remote[MAX_PATH] = L"\\Home\\snapshots\\";
  wchar_t verb[] = L"quote cd ..\\hosts";
  EXPECT_EQ(plugin_.execute_w(nullptr, remote, verb), -2);
  EXPECT_STREQ(remote, L"\\Home\\hosts");
  char narrow_remote[MAX_PATH] = "\\Home\\snapshots";
  // A target that starts with a backslash replaces the current folder instead of being appended to
  // it.
  char narrow_verb[] = "quote cd \\";
  EXPECT_EQ(plugin_.execute(nullptr, narrow_remote, narrow_verb), -2);
  EXPECT_STREQ(narrow_remote, "\\");
}

TEST_F(EntryPoints, DisconnectWithoutConnectionDoesNothing) {
  wchar_t root[] = L"\\";
  EXPECT_EQ(plugin_.disconnect_w(root), TRUE);
  EXPECT_EQ(plugin_.disconnect_w(root), TRUE);
}

TEST_F(EntryPoints, LoadsAndUnloadsTwiceInOneProcess) {
  // Drops the reference SetUp took. Windows counts loads per module, so with that one still held,
  // FreeLibrary in the loop would never really unload the DLL.
  plugin_.unload();
  for (int round = 0; round < 2; ++round) {
    plugin_.load();
    EXPECT_EQ(plugin_.init_w(round, nullptr, nullptr, nullptr), 0);
    char name[32];
    plugin_.def_root_name(name, sizeof name);
    EXPECT_STREQ(name, "Tarnwick");
    plugin_.unload();
  }
}

// The password expiry timer's callback runs under the process-wide lock;
// the library's detach handler holds the loader lock, takes that lock and
// waits for the callback. Unloading at every moment around the expiry must
// neither hang nor lose the expiry's line for the host's log window.
std::mutex loop_lines_mutex;
// Filled by record_log and read by the test. Both sides take the mutex, so the callback may arrive
// on a different thread.
std::vector<std::wstring> loop_lines;

void WINAPI record_log(int, int, WCHAR* text) {
  std::lock_guard guard(loop_lines_mutex);
  loop_lines.emplace_back(text ? text : L"");
}

// Answers only password requests, and only if the buffer holds "pw" with its terminator, which
// makes three characters. Other requests get TRUE and no text.
BOOL WINAPI answer_password(int, int type, WCHAR*, WCHAR*, WCHAR* answer, int capacity) {
  if (type != kRequestPassword || !answer || capacity < 3) return TRUE;
  lstrcpynW(answer, L"pw", capacity);
  return TRUE;
}

TEST_F(EntryPoints, UnloadsWhileAPasswordExpires) {
#ifdef TARNWICK_STAND_IN
  std::string stand_in = "Z:" + std::string(TARNWICK_STAND_IN);
  std::replace(stand_in.begin(), stand_in.end(), '/', '\\');
  // A timeout of one second, the smallest whole number above zero, keeps the rounds short.
  write_ini("[Settings]\nResticPath=" + stand_in +
            "\nPasswordTimeoutSeconds=1\n[Repositories]\nLoop=C:\\repository\n");
  SetEnvironmentVariableW(L"TARNWICK_STAND_IN",
                          L"only --json version\nout {\"message_type\":\"version\",\"version\":\"0.18.0\"}\n"
                          L"only snapshots\nout []");
  // Releases the copy loaded by SetUp, so that each round starts with a freshly loaded module and
  // really ends with its removal.
  plugin_.unload();
  const std::wstring expired =
      L"[Loop] Password forgotten after PasswordTimeoutSeconds (1 s), and what was read with it";
  // The timer fires between 1.1 and 2.1 s after the password is remembered;
  // the unloads are spread over that time and a little beyond.
  for (int round = 0; round < 12; ++round) {
    plugin_.load();
    ASSERT_EQ(plugin_.init_w(round, nullptr, record_log, answer_password), 0);
    {
      // The inner block releases the lock before the plug-in is called. The plug-in may call
      // record_log on this same thread, and std::mutex cannot be locked twice by one thread.
      std::lock_guard guard(loop_lines_mutex);
      loop_lines.clear();
    }
    WIN32_FIND_DATAW record;
    wchar_t views[] = L"\\Loop";
    HANDLE list = plugin_.find_first_w(views, &record);
    ASSERT_NE(list, INVALID_HANDLE_VALUE) << "round " << round << ", error " << GetLastError();
    plugin_.find_close(list);
    if (round == 0) {
      // Held by the timer, the line reaches the host with its next call.
      Sleep(2500);
      wchar_t root[] = L"\\";
      // Made only to give the plug-in a chance to deliver the held line, so either outcome is
      // accepted and a valid handle is simply closed. The lock is taken after it, for the same
      // reason as above.
      HANDLE again = plugin_.find_first_w(root, &record);
      if (again != INVALID_HANDLE_VALUE) plugin_.find_close(again);
      std::lock_guard guard(loop_lines_mutex);
      EXPECT_NE(std::find(loop_lines.begin(), loop_lines.end(), expired), loop_lines.end());
    } else {
      // Rounds 1 to 11 wait 1100, 1200 and so on up to 2100 ms, which moves the unload across the
      // time in which the timer can fire.
      Sleep(1000 + 100 * round);
    }
    plugin_.unload();  // a deadlock would hang here
  }
  SetEnvironmentVariableW(L"TARNWICK_STAND_IN", nullptr);
#else
  GTEST_SKIP() << "the stand-in restic.exe is not built";
#endif
}

}  // namespace
