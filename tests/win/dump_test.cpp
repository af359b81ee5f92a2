// dump_file and write_file_from_memory with the stand-in: the temporary file,
// replacing the target only when complete, cancel, inactivity, refusals.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "restic/dump.h"
#include "restic/target_file.h"
#include "restic_test_support.h"
#include "support/find_data.h"

namespace tarnwick {
namespace {

using namespace testing;

// Gives each test its own folder, named after the test, and a target in it. TearDown runs after
// the locals of the test body are destroyed, so it also catches a temporary file that a destructor
// should have removed.
class Dump : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = temp_folder(u"dump") + u"\\" +
              *to_utf16(::testing::UnitTest::GetInstance()->current_test_info()->name());
    CreateDirectoryW(as_wide(folder_.c_str()), nullptr);
    target_ = folder_ + u"\\target.bin";
    access_.repository = u"C:\\repo";
    access_.password = u"pw";
  }
  void TearDown() override { EXPECT_TRUE(matching_files(folder_ + u"\\~rp*.tmp").empty()); }

  ResticStatus dump(const std::u16string& script, bool overwrite = true, uint64_t time = 0,
                    uint32_t inactivity_ms = 0, CopyProgress progress = nullptr, void* context = nullptr) {
    StandInScript guard(script);
    // Cleared so that a message from an earlier call in the same test cannot satisfy a comparison.
    message_[0] = 0;
    return dump_file(stand_in().c_str(), &access_, "abcdef", u"\\C\\data\\file.bin", target_.c_str(), overwrite,
                     time, inactivity_ms, progress, context, message_, 512);
  }

  std::u16string folder_, target_;
  RepositoryAccess access_;
  char16_t message_[512] = u"";
};

// Joins the two halves of the file time into one number, high part first: high 1 and low 5 give
// 4294967301. Returns 0 if the file cannot be read, which matches none of the times the tests set.
uint64_t last_write_time(const std::u16string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(as_wide(path.c_str()), GetFileExInfoStandard, &data)) return 0;
  return uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32 | data.ftLastWriteTime.dwLowDateTime;
}

TEST_F(Dump, WritesWhatResticPrintsAndTheGivenTime) {
  const uint64_t time = 133000000000000000ull;
  ASSERT_EQ(dump(u"out hello\noutline 200000\noutraw end", true, time), ResticStatus::ok);
  // In the scripts, out adds a line end, outline writes that many x and a line end, and outraw
  // writes the text alone. The size goes well beyond a small pipe buffer or a single read.
  EXPECT_EQ(read_file(target_), "hello\n" + std::string(200000, 'x') + "\nend");
  EXPECT_EQ(last_write_time(target_), time);

  ASSERT_EQ(dump(u"exit 0", true, kUnknownTime), ResticStatus::ok);  // empty file; the marker is never applied
  EXPECT_EQ(read_file(target_), "");
  EXPECT_NE(last_write_time(target_), kUnknownTime);
  // The second dump replaces the file, so the time set by the first one must not carry over.
  EXPECT_NE(last_write_time(target_), time);
}

TEST_F(Dump, OutputShapedLikeAFoldersArchiveIsCheckedBeforeItIsKept) {
  // restic dump writes a folder as a tar archive: 512-byte blocks, the first marked "ustar" at 257.
  struct Check {
    // The answer that the check gives to dump_file, and how often it was asked. The static
    // function gets the object back through the context pointer.
    ResticStatus answer;
    int calls = 0;
    static ResticStatus ask(void* context) {
      auto* self = static_cast<Check*>(context);
      ++self->calls;
      return self->answer;
    }
  };
  // 256 x and a line end are 257 bytes, so "ustar" starts at offset 257 and ends at 262. Another
  // 761 x and a line end bring the total to 1024, two full blocks.
  const std::u16string tar_shaped = u"outline 256\noutraw ustar\noutline 761";  // 1024 bytes
  // The last two cases each miss one sign of an archive: the first has 1024 bytes but no mark, the
  // other has the mark but 1025 bytes, which is no multiple of 512. Neither may be asked about, so
  // their path_not_found answer must have no effect.
  struct Case {
    std::u16string script;
    ResticStatus answer;
    int calls;
    ResticStatus status;
    size_t size;  // of the target afterwards: 3 is the old one
  } cases[] = {
      {tar_shaped, ResticStatus::ok, 1, ResticStatus::ok, 1024},  // a file that is a tar archive itself
      {tar_shaped, ResticStatus::path_not_found, 1, ResticStatus::path_not_found, 3},
      {u"outline 1023", ResticStatus::path_not_found, 0, ResticStatus::ok, 1024},  // no header
      {u"outline 256\noutraw ustar\noutline 762", ResticStatus::path_not_found, 0, ResticStatus::ok, 1025},
  };
  for (const auto& c : cases) {
    // Written anew for each case, because an accepted dump replaces it. A size of 3 afterwards
    // means that the old content is still there.
    ASSERT_TRUE(write_file(target_, "old"));
    Check check{c.answer};
    StandInScript guard(c.script);
    EXPECT_EQ(dump_file(stand_in().c_str(), &access_, "abcdef", u"\\C\\data\\file.bin", target_.c_str(), true, 0, 0,
                        nullptr, nullptr, message_, 512, Check::ask, &check),
              c.status)
        << *to_utf8(c.script);
    EXPECT_EQ(check.calls, c.calls) << *to_utf8(c.script);
    EXPECT_EQ(read_file(target_).size(), c.size);
  }
}

TEST_F(Dump, CommandLineNamesSnapshotAndQuotedPath) {
  // The explicit length 4 keeps the NUL inside the string, and c_str() adds a second one. That
  // forms a list of options in which an empty string marks the end.
  auto options = std::u16string(u"k=v\0", 4);
  access_.options = options.c_str();
  ASSERT_EQ(dump(u"args"), ResticStatus::ok);
  EXPECT_EQ(read_file(target_), "arg:-o\narg:k=v\narg:dump\narg:--no-lock\narg:abcdef\narg:/C/data/file.bin\n");
}

TEST_F(Dump, FailuresLeaveTheTargetAsItWas) {
  struct Case {
    std::u16string script;
    ResticStatus status;
    std::u16string message;
  } cases[] = {
      {u"out partial\nerr Fatal: cannot dump file: path \"/C/data/file.bin\" not found in snapshot\nexit 1",
       ResticStatus::path_not_found, u"Fatal: cannot dump file: path \"/C/data/file.bin\" not found in snapshot"},
      {u"err {\"message_type\":\"exit_error\",\"code\":12,\"message\":\"Fatal: wrong password or no key found\"}\nexit 12",
       ResticStatus::wrong_password, u"Fatal: wrong password or no key found"},
      {u"err Fatal: repository does not exist: unable to open config file\nexit 10",
       ResticStatus::repository_not_found, u"Fatal: repository does not exist: unable to open config file"},
      {u"out data\nerr some error\nexit 1", ResticStatus::restic_failed, u"some error"},
      {u"out data\nexit 1", ResticStatus::restic_failed, u""},  // stdout is never a message here
      // restic writes the temporary file itself: a full disk is its failed write on stdout.
      {u"outline 1000\nerr Fatal: cannot dump file: write /dev/stdout: Disk full.\nexit 1",
       ResticStatus::local_write_failed, u"Fatal: cannot dump file: write /dev/stdout: Disk full."},
      {u"out data\nerr Save(<lock/1>) returned error, retrying after 1s: InvalidAccessKeyId: The key is "
       u"unknown\nhang",
       ResticStatus::credentials_refused, u"The storage refused the credentials: InvalidAccessKeyId: The key is unknown"},
  };
  // Written once for all cases: each must leave it as it was, so it also serves as the starting
  // point of the next.
  ASSERT_TRUE(write_file(target_, "old content"));
  for (const auto& c : cases) {
    EXPECT_EQ(dump(c.script), c.status) << *to_utf8(c.script);
    EXPECT_EQ(std::u16string(message_), c.message);
    EXPECT_EQ(read_file(target_), "old content");
    EXPECT_TRUE(matching_files(folder_ + u"\\~rp*.tmp").empty());
  }
}

TEST_F(Dump, InactivityLimitCountsFromTheLastOutput) {
  // Output every 300 ms for 1.5 s outlasts a 1 s limit; silence does not.
  ASSERT_EQ(dump(u"out a\nsleep 300\nout b\nsleep 300\nout c\nsleep 300\nout d\nsleep 300\nout e\nsleep 300\nout f",
                 true, 0, 1000),
            ResticStatus::ok);
  EXPECT_EQ(read_file(target_), "a\nb\nc\nd\ne\nf\n");
  ASSERT_TRUE(write_file(target_, "old"));
  // The "a" already went to the temporary file when the silence began. The timeout must discard it
  // and leave the target alone.
  EXPECT_EQ(dump(u"out a\nhang", true, 0, 1000), ResticStatus::timeout);
  EXPECT_EQ(read_file(target_), "old");
}

TEST_F(Dump, CancelFromProgressStopsAtOnce) {
  struct Progress {
    int calls = 0;
    uint64_t last = 0;
    int cancel_at = 0;  // 0: once bytes were written
    // A nonzero return asks for the cancel. With cancel_at 3 the first two calls return 0 and the
    // third cancels; with 0 the first call that reports written bytes does.
    static int report(uint64_t written, void* context) {
      auto* self = static_cast<Progress*>(context);
      self->last = written;
      ++self->calls;
      return self->cancel_at ? self->calls >= self->cancel_at : written > 0;
    }
  };
  ASSERT_TRUE(write_file(target_, "old"));
  Progress while_writing{0, 0, 0};
  EXPECT_EQ(dump(u"outline 5000000\nhang", true, 0, 0, Progress::report, &while_writing), ResticStatus::cancelled);
  EXPECT_GT(while_writing.last, 0u);
  Progress while_quiet{0, 0, 3};  // restic silent: the progress is still asked
  EXPECT_EQ(dump(u"hang", true, 0, 0, Progress::report, &while_quiet), ResticStatus::cancelled);
  // Nothing was printed, so the calls must have reported 0 bytes. They come from waiting, not from
  // data arriving.
  EXPECT_EQ(while_quiet.last, 0u);
  EXPECT_EQ(read_file(target_), "old");
}

TEST_F(Dump, RefusesBeforeStartingWhenTheTargetMayNotBeWritten) {
  // A missing restic passes the program check and would fail to start (status 2).
  std::u16string missing = folder_ + u"\\nothing\\restic.exe";
  ASSERT_TRUE(write_file(target_, "old"));
  // The target exists and overwriting is off.
  EXPECT_EQ(dump_file(missing.c_str(), &access_, "abc", u"\\a", target_.c_str(), false, 0, 0, nullptr, nullptr,
                      message_, 512),
            ResticStatus::local_write_failed);
  // The target path is a folder, which must be refused even with overwriting allowed.
  EXPECT_EQ(dump_file(missing.c_str(), &access_, "abc", u"\\a", folder_.c_str(), true, 0, 0, nullptr, nullptr,
                      message_, 512),
            ResticStatus::local_write_failed);
  for (const char16_t* root : {u"\\", u""})
    EXPECT_EQ(dump_file(missing.c_str(), &access_, "abc", root, target_.c_str(), true, 0, 0, nullptr, nullptr,
                        message_, 512),
              ResticStatus::invalid_argument);
  // The x is not a hexadecimal digit, so this cannot be a snapshot id.
  EXPECT_EQ(dump_file(missing.c_str(), &access_, "abcx", u"\\a", target_.c_str(), true, 0, 0, nullptr, nullptr,
                      message_, 512),
            ResticStatus::invalid_argument);
  // The temporary file is made before the start; TearDown checks that the failed start deleted it.
  EXPECT_EQ(dump_file(missing.c_str(), &access_, "abc", u"\\a", target_.c_str(), true, 0, 0, nullptr, nullptr,
                      message_, 512),
            ResticStatus::start_failed);
  EXPECT_EQ(read_file(target_), "old");
}

TEST_F(Dump, ReplacesAReadOnlyTarget) {
  ASSERT_TRUE(write_file(target_, "old"));
  SetFileAttributesW(as_wide(target_.c_str()), FILE_ATTRIBUTE_READONLY);
  ASSERT_EQ(dump(u"out new"), ResticStatus::ok);
  EXPECT_EQ(read_file(target_), "new\n");
  // The attribute belonged to the old file. The new one takes its place without inheriting it.
  EXPECT_FALSE(GetFileAttributesW(as_wide(target_.c_str())) & FILE_ATTRIBUTE_READONLY);
}

TEST_F(Dump, WriteFromMemory) {
  const std::string id(64, 'a');
  ASSERT_EQ(write_file_from_memory(target_.c_str(), id.data(), id.size(), false, 133000000000000000ull),
            ResticStatus::ok);
  EXPECT_EQ(read_file(target_), id);
  EXPECT_EQ(last_write_time(target_), 133000000000000000ull);
  // The file written above is now in the way and overwriting is off, so this must fail and not
  // replace it.
  EXPECT_EQ(write_file_from_memory(target_.c_str(), "x", 1, false, 0), ResticStatus::local_write_failed);
  std::string big(200000, 'b');
  ASSERT_EQ(write_file_from_memory(target_.c_str(), big.data(), big.size(), true, 0), ResticStatus::ok);
  EXPECT_EQ(read_file(target_), big);
  EXPECT_EQ(write_file_from_memory(u"", "x", 1, true, 0), ResticStatus::invalid_argument);
  // A null pointer with a size above zero is refused as an argument error before a file is
  // touched; the two calls after it have valid arguments and fail on the file system.
  EXPECT_EQ(write_file_from_memory(target_.c_str(), nullptr, 5, true, 0), ResticStatus::invalid_argument);
  EXPECT_EQ(write_file_from_memory(folder_.c_str(), "x", 1, true, 0), ResticStatus::local_write_failed);
  EXPECT_EQ(write_file_from_memory((folder_ + u"\\missing\\f.txt").c_str(), "x", 1, true, 0),
            ResticStatus::local_write_failed);
}

TEST_F(Dump, TemporaryFileGoesWithItsLastHandleUnlessMovedIntoPlace) {
  {  // a host killed mid-copy: its handles close without any clean-up of ours, restic's last
    TargetFile target;
    prepare_target(target, target_.c_str(), true);
    HANDLE file = open_temporary(target);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    UniqueKernelHandle restic;
    // A second handle to the same open file stands for the one that restic inherits as its output.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), restic.put(), 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    // Copied before the handle is closed, so the checks below do not depend on what the target
    // object still holds.
    const std::u16string temporary = target.temporary_path;
    target.handle.reset();
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(restic.get(), "partial", 7, &written, nullptr));
    // One handle is still open, so the file must be there and take data. Closing the last one
    // below removes it, without any call to delete it.
    EXPECT_TRUE(file_exists(temporary));
    restic.reset();
    EXPECT_FALSE(file_exists(temporary));
  }
  {  // the target appears before the move, which may not replace it: the new file goes, the target stays
    TargetFile target;
    prepare_target(target, target_.c_str(), false);
    HANDLE file = open_temporary(target);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, "new", 3, &written, nullptr));
    // Created after prepare_target has found the path free, so the conflict can be noticed only
    // when the file is moved.
    ASSERT_TRUE(write_file(target_, "old"));
    EXPECT_EQ(finish_target(target, 0), ResticStatus::local_write_failed);
    EXPECT_EQ(read_file(target_), "old");
  }
}

TEST_F(Dump, TemporaryNamesAvoidLeftovers) {
  TargetFile target;
  prepare_target(target, target_.c_str(), true);
  char16_t plain[32];
  // The name that open_temporary tries first, built from the thread id in hexadecimal: thread 420
  // gives ~rp1a4.tmp. Taking it forces the next candidate, which has -1 before the extension.
  format_to(plain, 32, u"~rp%lx.tmp", static_cast<unsigned long>(GetCurrentThreadId()));
  std::u16string leftover = folder_ + u"\\" + plain;
  ASSERT_TRUE(write_file(leftover, "left over"));
  ASSERT_NE(open_temporary(target), INVALID_HANDLE_VALUE);
  char16_t second[32];
  format_to(second, 32, u"~rp%lx-1.tmp", static_cast<unsigned long>(GetCurrentThreadId()));
  EXPECT_EQ(target.temporary_path, folder_ + u"\\" + second);
  ASSERT_EQ(finish_target(target, 0), ResticStatus::ok);
  EXPECT_FALSE(file_exists(folder_ + u"\\" + second));
  EXPECT_EQ(read_file(leftover), "left over");
  // TearDown fails on any file of this pattern, so the leftover made here has to be removed by
  // hand.
  DeleteFileW(as_wide(leftover.c_str()));
}

// Points the test program's own import of CreateFileW at `replacement` while it lives.
class ImportedCreateFile {
 public:
  using Function = decltype(&CreateFileW);
  // Finds the entry for CreateFileW in the import table of the running program and overwrites it.
  // Calls made from this module then go to the replacement, while DLLs that have import tables of
  // their own are not affected.
  explicit ImportedCreateFile(Function replacement) {
    // The real address is needed twice: to recognise the entry, since the loader has filled the
    // table with resolved addresses, and to restore it at the end.
    original_ = reinterpret_cast<Function>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CreateFileW")));
    auto base = reinterpret_cast<unsigned char*>(GetModuleHandleW(nullptr));
    auto nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // The descriptor list ends with an entry whose Name is zero, and each address list with a
    // zero. Both loops also stop at the first match, since slot_ is then set.
    for (auto d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name && !slot_; ++d)
      for (auto t = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk); t->u1.Function && !slot_; ++t)
        if (t->u1.Function == reinterpret_cast<ULONG_PTR>(original_)) slot_ = &t->u1.Function;
    if (slot_) set(reinterpret_cast<ULONG_PTR>(replacement));
  }
  ~ImportedCreateFile() {
    if (slot_) set(reinterpret_cast<ULONG_PTR>(original_));
  }
  // False if no entry matched; the constructor then changed nothing. A test has to check this, or
  // it would run against the real function without noticing.
  bool active() const { return slot_ != nullptr; }
  // Static, because the replacement is a plain function without an object and needs the real
  // address to pass its calls on.
  static inline Function original_ = nullptr;

 private:
  // The import table can lie in read-only memory, so the page is made writable for the one store
  // and then gets its former protection back.
  void set(ULONG_PTR value) {
    DWORD old = 0;
    VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &old);
    *slot_ = value;
    VirtualProtect(slot_, sizeof *slot_, old, &old);
  }
  ULONG_PTR* slot_ = nullptr;
};

// Depends on the calling thread, so it must be called on the thread that will later open the
// temporary file.
std::u16string plain_temporary_name() {
  char16_t plain[32];
  format_to(plain, 32, u"~rp%lx.tmp", static_cast<unsigned long>(GetCurrentThreadId()));
  return plain;
}

// A leftover that another process still holds, marked for deletion. Windows answers a new file of
// that name with access denied, Wine 8 with "exists": this CreateFileW answers as Windows does.
std::u16string pending_leftover;

HANDLE WINAPI create_file_as_windows(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                     DWORD disposition, DWORD flags, HANDLE model) {
  HANDLE file = ImportedCreateFile::original_(name, access, share, security, disposition, flags, model);
  // Changes the error code of a failed call for this one name. Other names and successful calls
  // pass through as they are, so the next candidate can still be created.
  if (file == INVALID_HANDLE_VALUE && as_u16(name) == pending_leftover) SetLastError(ERROR_ACCESS_DENIED);
  return file;
}

TEST_F(Dump, ALeftoverPendingDeletionMovesToTheNextName) {
  pending_leftover = folder_ + u"\\" + plain_temporary_name();
  // DELETE access is needed to mark the file for deletion through this handle. While the handle is
  // open the name stays taken; it is released when the test ends, before TearDown looks for
  // leftovers.
  UniqueFileHandle leftover(CreateFileW(as_wide(pending_leftover.c_str()), GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(leftover);
  FILE_DISPOSITION_INFO disposition{TRUE};
  ASSERT_TRUE(SetFileInformationByHandle(leftover.get(), FileDispositionInfo, &disposition, sizeof disposition));
  // Installed after the leftover was created and destroyed before its handle closes, so the
  // replacement covers little more than the write below.
  ImportedCreateFile as_windows(create_file_as_windows);
  ASSERT_TRUE(as_windows.active());
  EXPECT_EQ(write_file_from_memory(target_.c_str(), "new", 3, true, 0), ResticStatus::ok);
  EXPECT_EQ(read_file(target_), "new");
}

TEST_F(Dump, TemporaryNameFitsWhereTheTargetFits) {
  // Targets whose full path is MAX_PATH - 1 units long: the temporary files of two copies at once
  // fit as well (where the name leaves room for two), and neither is the target's own name.
  for (size_t name_length : {1u, 2u, 4u, 12u}) {
    // The folder name fills what is left: folder_, two separators, this name and the file name add
    // up to 259 units. If folder_ has 60 and the file name 12, that leaves 260 - 1 - 60 - 2 - 12 =
    // 185.
    std::u16string folder = folder_ + u"\\" + std::u16string(MAX_PATH - 1 - folder_.size() - 2 - name_length, u'f');
    ASSERT_TRUE(CreateDirectoryW(as_wide(folder.c_str()), nullptr));
    std::u16string target_path = folder + u"\\" + std::u16string(name_length, u'n');
    ASSERT_EQ(target_path.size(), MAX_PATH - 1u);
    {
      TargetFile first, second;
      prepare_target(first, target_path.c_str(), true);
      prepare_target(second, target_path.c_str(), true);
      ASSERT_NE(open_temporary(first), INVALID_HANDLE_VALUE) << name_length;
      // With a target name of one unit there is room for a single temporary name, so the second
      // open must fail. From two units on, both must succeed.
      ASSERT_EQ(open_temporary(second) != INVALID_HANDLE_VALUE, name_length > 1) << name_length;
      // Where there are two, the second is finished while the first is still open, as when two
      // copies to one target overlap.
      TargetFile& written = name_length > 1 ? second : first;
      for (const TargetFile* target : {&first, &written}) {
        EXPECT_LE(target->temporary_path.size(), MAX_PATH - 1u) << *to_utf8(target->temporary_path);
        EXPECT_NE(target->temporary_path, target_path);
      }
      if (name_length > 1) {
        EXPECT_NE(first.temporary_path, second.temporary_path);
      }
      DWORD count = 0;
      ASSERT_TRUE(WriteFile(written.handle.get(), "new", 3, &count, nullptr));
      ASSERT_EQ(finish_target(written, 0), ResticStatus::ok) << name_length;
    }
    EXPECT_EQ(read_file(target_path), "new");
    EXPECT_TRUE(DeleteFileW(as_wide(target_path.c_str())));
    // Windows removes only empty folders, so success proves that the unfinished first temporary
    // file went when its object was destroyed at the end of the block above.
    EXPECT_TRUE(RemoveDirectoryW(as_wide(folder.c_str()))) << "a temporary file was left behind";
  }
}

}  // namespace
}  // namespace tarnwick
