// The runner against the real restic.exe (TARNWICK_RESTIC_EXE) and one small
// repository it makes at the start: version, config, snapshots, ls, find,
// dump, a wrong password, a missing repository, cancel.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "restic/commands.h"
#include "restic/dump.h"
#include "restic/restic_path.h"
#include "restic/run.h"
#include "restic_test_support.h"
#include "snapshots/restic_listing.h"
#include "snapshots/snapshot_index.h"
#include "snapshots/snapshot_list.h"

namespace tarnwick {
namespace {

using namespace testing;

constexpr RunControl kControl{600000};  // a generous limit: a stuck restic fails the test instead of hanging it

// Made once by SetUpTestSuite and then read by the tests. ids[0] is the snapshot with version 1 of
// report.txt, ids[1] the one with version 2. ready is set as the very last step, so a setup that
// stopped early can be told from a complete one.
struct Fixture {
  std::u16string restic;
  std::u16string folder, repository, source;
  std::u16string host_source;  // the source folder as the host names it inside a snapshot (\C\...)
  std::u16string password = u"correct horse battery";
  std::vector<std::string> ids;
  std::string big;
  bool ready = false;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Each run of restic.exe: its full command line with the password in its environment.
DWORD restic(const std::u16string& arguments) {
  Fixture& f = fixture();
  return run_program(in_quotes(f.restic) + u" " + arguments,
                     {{L"RESTIC_PASSWORD", f.password}, {L"RESTIC_REPOSITORY", f.repository}});
}

class Real : public ::testing::Test {
 protected:
  // Returns at the first step that fails and reports nothing itself; SetUp then finds ready still
  // false and fails the test.
  static void SetUpTestSuite() {
    Fixture& f = fixture();
    f.restic = real_restic();
    if (f.restic.empty() || !file_exists(f.restic)) return;
    f.folder = temp_folder(u"restic-real");
    f.source = f.folder + u"\\src";
    f.repository = f.folder + u"\\repo";
    // The empty name comes first and makes src itself: CreateDirectoryW creates one level and
    // fails when the parent is not there.
    for (const char16_t* sub : {u"", u"\\docs", u"\\Bilder", u"\\with blank"})
      CreateDirectoryW(as_wide((f.source + sub).c_str()), nullptr);
    write_file(f.source + u"\\docs\\report.txt", "version 1\n");
    write_file(f.source + u"\\docs\\empty.txt", "");
    write_file(f.source + u"\\Bilder\\Größe ü€.txt", "non-ASCII name\n");
    write_file(f.source + u"\\with blank\\a b.txt", "blank\n");
    // Six million bytes from a fixed number sequence, the same in each run; x is unsigned, so its
    // overflow wraps as defined. The top byte is kept: the first x is 1103527590, or 0x41C67EA6,
    // which gives 0x41, the letter A.
    for (uint32_t i = 0, x = 1; i < 6000000; ++i) f.big += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    write_file(f.source + u"\\big.bin", f.big);
    if (restic(u"init") != 0 || restic(u"backup --host alpha " + in_quotes(f.source)) != 0) return;
    write_file(f.source + u"\\docs\\report.txt", "version 2, longer\n");
    if (restic(u"backup --host alpha " + in_quotes(f.source)) != 0) return;

    RepositoryAccess access;
    access.repository = f.repository.c_str();
    access.password = f.password.c_str();
    RunResult result;
    if (run_restic(f.restic.c_str(), &access, u"snapshots --json --no-lock", &kControl, &result) != ResticStatus::ok)
      return;
    // The pattern is 6 characters long and an ID 64, hence the step of 70. The opening quote keeps
    // short_id from matching, since there an underscore stands before id.
    for (size_t at = 0; (at = result.stdout_data.find("\"id\":\"", at)) != std::string::npos; at += 70)
      f.ids.push_back(result.stdout_data.substr(at + 6, 64));
    // "C:\x\y" is "/C/x/y" in the snapshot; the host names it "\C\x\y".
    f.host_source = u"\\" + f.source.substr(0, 1) + f.source.substr(2);
    // The tests index ids[0] and ids[1], so a count other than two means a failed setup.
    f.ready = f.ids.size() == 2;
  }

  // With no path set the test is skipped; a path that is set but leads to no complete setup, even
  // one to a missing file, makes it fail.
  void SetUp() override {
    if (fixture().restic.empty()) GTEST_SKIP() << "TARNWICK_RESTIC_EXE is not set: no real restic.exe to test with";
    ASSERT_TRUE(fixture().ready) << "the fixture repository could not be made with " << *to_utf8(fixture().restic);
    access_.repository = fixture().repository.c_str();
    access_.password = fixture().password.c_str();
  }

  const std::u16string& restic_exe() const { return fixture().restic; }
  // With the source at C:\t\src, host_source is \C\t\src, and the argument \docs\report.txt gives
  // \C\t\src\docs\report.txt.
  std::u16string in_snapshot(const char16_t* rest) const { return fixture().host_source + rest; }

  RepositoryAccess access_;
  char16_t message_[512] = u"";
};

// restic.exe processes this test started that still run.
int running_children() {
  UniqueKernelHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  // The first member, dwSize, has to hold the size of the structure, or Process32FirstW fails.
  PROCESSENTRY32W entry{sizeof entry};
  int count = 0;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry))
    if (entry.th32ParentProcessID == GetCurrentProcessId() && _wcsicmp(entry.szExeFile, L"restic.exe") == 0) ++count;
  return count;
}

TEST_F(Real, VersionAndRepositoryId) {
  uint32_t version = 0;
  ASSERT_EQ(query_restic_version(restic_exe().c_str(), &kControl, &version, message_, 512), ResticStatus::ok);
  EXPECT_GE(version, 17001u);
  char id[kRepositoryIdCapacity];
  ASSERT_EQ(read_repository_id(restic_exe().c_str(), &access_, &kControl, id, message_, 512), ResticStatus::ok);
  EXPECT_EQ(std::string(id).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(std::string(id).size(), 64u);
}

TEST_F(Real, SnapshotsAndListings) {
  SnapshotList* list = nullptr;
  ASSERT_EQ(list_snapshots(restic_exe().c_str(), &access_, &kControl, nullptr, &list, message_, 512),
            ResticStatus::ok);
  SnapshotListPtr owned(list);
  EXPECT_EQ(snapshot_list_count(list), 2u);
  EXPECT_NE(snapshot_list_read_time(list), 0u);

  std::vector<FindData> records;
  bool is_file = true;
  ASSERT_EQ(list_folder(restic_exe().c_str(), &access_, fixture().ids[0].c_str(), in_snapshot(u"\\Bilder\\").c_str(),
                        &kControl, &records, &is_file, message_, 512),
            ResticStatus::ok);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(std::u16string(records[0].file_name), u"Größe ü€.txt");
  EXPECT_EQ(records[0].size_low, 15u);
  // The first 8 characters of an ID are enough here. A path that names a file gives path_not_found
  // too, and is_file is what marks it as a file.
  EXPECT_EQ(list_folder(restic_exe().c_str(), &access_, fixture().ids[0].substr(0, 8).c_str(),
                        in_snapshot(u"\\docs\\report.txt").c_str(), &kControl, &records, &is_file, message_, 512),
            ResticStatus::path_not_found);
  EXPECT_TRUE(is_file);

  // A folder whose records pass the bound: nothing kept, and a message that says why.
  CompactRecords compact;
  // The last argument, 16, is the bound; the single entry of Bilder already goes past it.
  EXPECT_EQ(list_folder_compact(restic_exe().c_str(), &access_, fixture().ids[0].c_str(),
                                in_snapshot(u"\\Bilder\\").c_str(), &kControl, &compact, &is_file, message_, 512,
                                16),
            ResticStatus::out_of_memory);
  EXPECT_TRUE(compact.empty());
  EXPECT_EQ(std::u16string(message_), u"Folder too large to list: its entries need more than 1 MB of memory");

  SnapshotIndex* index = index_create(0);
  // Starts as malformed, so the ok checked below must have been written by the call.
  IndexStatus index_status = IndexStatus::malformed;
  // EXPECT and not ASSERT from here on: an early return would skip index_free.
  EXPECT_EQ(list_whole_snapshot(restic_exe().c_str(), &access_, fixture().ids[1].c_str(), &kControl, index,
                                &index_status, message_, 512),
            ResticStatus::ok);
  EXPECT_EQ(index_status, IndexStatus::ok);
  EXPECT_GE(index_entry_count(index), 9u);  // the folders down to src, and its 9 entries below
  index_free(index);
}

TEST_F(Real, FindsBothVersionsOfAFile) {
  std::string output;
  ASSERT_EQ(find_versions(restic_exe().c_str(), &access_, "alpha", in_snapshot(u"\\docs\\report.txt").c_str(),
                          &kControl, &output, message_, 512),
            ResticStatus::ok);
  EXPECT_NE(output.find(fixture().ids[0]), std::string::npos);
  EXPECT_NE(output.find(fixture().ids[1]), std::string::npos);
}

TEST_F(Real, WrongPasswordAndMissingRepositoryCarryResticsMessage) {
  // A copy with one field changed, so access_ stays as it was and the password alone explains the
  // failure.
  RepositoryAccess wrong = access_;
  wrong.password = u"wrong";
  std::vector<FindData> records;
  bool is_file;
  EXPECT_EQ(list_folder(restic_exe().c_str(), &wrong, fixture().ids[0].c_str(), u"\\", &kControl, &records,
                        &is_file, message_, 512),
            ResticStatus::wrong_password);
  EXPECT_NE(std::u16string(message_).find(u"wrong password"), std::u16string::npos) << *to_utf8(message_);

  std::u16string missing = fixture().folder + u"\\no repository here";
  RepositoryAccess nowhere = access_;
  nowhere.repository = missing.c_str();
  char id[kRepositoryIdCapacity];
  EXPECT_EQ(read_repository_id(restic_exe().c_str(), &nowhere, &kControl, id, message_, 512),
            ResticStatus::repository_not_found);
  EXPECT_NE(std::u16string(message_), u"");
}

TEST_F(Real, DumpsFilesByteForByte) {
  struct Case {
    const char16_t* path;
    int snapshot;
    std::string content;
  } cases[] = {
      {u"\\docs\\report.txt", 0, "version 1\n"},
      {u"\\docs\\report.txt", 1, "version 2, longer\n"},
      {u"\\docs\\empty.txt", 1, ""},
      {u"\\Bilder\\Größe ü€.txt", 1, "non-ASCII name\n"},
      {u"\\with blank\\a b.txt", 1, "blank\n"},
      {u"\\big.bin", 1, fixture().big},
  };
  std::u16string out = fixture().folder + u"\\out";
  CreateDirectoryW(as_wide(out.c_str()), nullptr);
  // All cases write to this one file, so from the second on it exists already. A shorter content
  // after a longer one would show leftovers: empty.txt with 0 bytes follows a version of 18, and a
  // b.txt with 6 follows one of 15.
  std::u16string target = out + u"\\Zielordner ä.txt";
  for (const auto& c : cases) {
    EXPECT_EQ(dump_file(restic_exe().c_str(), &access_, fixture().ids[c.snapshot].c_str(), in_snapshot(c.path).c_str(),
                        target.c_str(), true, 0, kResticTimeLimitMs, nullptr, nullptr, message_, 512),
              ResticStatus::ok)
        << *to_utf8(c.path) << ": " << *to_utf8(message_);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both values on a mismatch, six
    // million bytes each for big.bin.
    EXPECT_TRUE(read_file(target) == c.content) << *to_utf8(c.path);
  }
  EXPECT_EQ(dump_file(restic_exe().c_str(), &access_, fixture().ids[1].c_str(), in_snapshot(u"\\docs\\nothing.txt").c_str(),
                      target.c_str(), true, 0, kResticTimeLimitMs, nullptr, nullptr, message_, 512),
            ResticStatus::path_not_found);
  EXPECT_NE(std::u16string(message_), u"");
  // Covers the failed dump and the six successful ones before it: none may leave a temporary file
  // beside the target.
  EXPECT_TRUE(matching_files(out + u"\\~rp*.tmp").empty());
}

TEST_F(Real, CancelHalfwayLeavesTheTargetAndNoProcess) {
  std::u16string target = fixture().folder + u"\\cancelled.bin";
  ASSERT_TRUE(write_file(target, "the old file"));
  // Returning nonzero asks for a stop. The first call that reports written bytes does so, which
  // puts the cancel after the output has begun to arrive rather than before restic has delivered
  // anything.
  auto cancel_once_written = [](uint64_t written, void*) { return written > 0 ? 1 : 0; };
  EXPECT_EQ(dump_file(restic_exe().c_str(), &access_, fixture().ids[1].c_str(), in_snapshot(u"\\big.bin").c_str(),
                      target.c_str(), true, 0, kResticTimeLimitMs, cancel_once_written, nullptr, message_, 512),
            ResticStatus::cancelled);
  // The old text must still be there although bytes had already been written, so they cannot have
  // gone straight into the target.
  EXPECT_EQ(read_file(target), "the old file");
  EXPECT_TRUE(matching_files(fixture().folder + u"\\~rp*.tmp").empty());
  // Counted right after dump_file returns: restic must have ended by then, not just been told to.
  EXPECT_EQ(running_children(), 0);
}

// Host calls and background reads run restic at the same time in one process:
// each run must see only its own process end, whatever the other one holds.
TEST_F(Real, TwoThreadsListAtOnce) {
  // Static because a member function of a local struct may not take the address of an automatic
  // variable of the enclosing function.
  static constexpr RunControl limit{120000};  // a hang ends as a timeout instead of hanging the test
  // Each thread writes to the arrays of its own Lister, and the test reads them after both joins,
  // so the results need no lock.
  struct Lister {
    std::u16string restic;
    RepositoryAccess access;
    ResticStatus status[4] = {};
    size_t count[4] = {};
    void operator()(bool whole) {
      for (int round = 0; round < 4; ++round) {
        // A buffer per round in place of message_, which both threads would otherwise write to at
        // once.
        char16_t message[512] = u"";
        if (whole) {
          SnapshotIndex* index = index_create(0);
          IndexStatus index_status;
          status[round] = list_whole_snapshot(restic.c_str(), &access, fixture().ids[1].c_str(), &limit,
                                              index, &index_status, message, 512);
          count[round] = index_entry_count(index);
          index_free(index);
        } else {
          std::vector<FindData> records;
          bool is_file;
          status[round] = list_folder(restic.c_str(), &access, fixture().ids[0].c_str(), u"\\", &limit,
                                      &records, &is_file, message, 512);
          count[round] = records.size();
        }
      }
    }
  } folder{restic_exe(), access_}, whole{restic_exe(), access_};
  // The lambda calls folder itself; handing the object to std::thread would run a copy, and the
  // results would be lost with it.
  std::thread a([&] { folder(false); });
  std::thread b([&] { whole(true); });
  a.join();
  b.join();
  for (int round = 0; round < 4; ++round) {
    EXPECT_EQ(folder.status[round], ResticStatus::ok) << "round " << round;
    EXPECT_EQ(whole.status[round], ResticStatus::ok) << "round " << round;
    EXPECT_EQ(folder.count[round], 1u) << "round " << round;  // the drive letter folder
    // src, its three folders and its five files make nine entries; the folders above it add more,
    // a number that depends on where the temp folder lies.
    EXPECT_GE(whole.count[round], 9u) << "round " << round;
  }
  // Both threads are joined, so a restic.exe still counted here was left behind by a run that had
  // already returned.
  EXPECT_EQ(running_children(), 0);
}

}  // namespace
}  // namespace tarnwick
