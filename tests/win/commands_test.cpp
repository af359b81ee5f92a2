// The restic commands' input checks and output handling, against the
// stand-in (old versions, odd outputs, floods).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "restic/commands.h"
#include "restic/restic_path.h"
#include "restic_test_support.h"
#include "snapshots/restic_listing.h"
#include "snapshots/snapshot_index.h"
#include "snapshots/snapshot_list.h"

namespace tarnwick {
namespace {

using namespace testing;

RepositoryAccess access_for_tests() {
  RepositoryAccess access;
  access.repository = u"C:\\repo";
  access.password = u"pw";
  return access;
}

TEST(QueryResticVersion, ReadsTheJsonVersionAndRefusesOlderOutput) {
  struct Case {
    std::u16string script;
    ResticStatus status;
    uint32_t version;
    std::u16string message;
  } cases[] = {
      {u"out {\"message_type\":\"version\",\"version\":\"0.17.1\",\"go_version\":\"go1.22.5\"}", ResticStatus::ok,
       17001, u""},
      {u"out {\"message_type\":\"version\",\"version\":\"0.16.4\"}", ResticStatus::ok, 16004, u""},
      {u"out {\"message_type\":\"version\",\"version\":\"0.17.0\"}", ResticStatus::ok, 17000, u""},
      {u"out restic 0.16.4 compiled with go1.21.6 on windows/amd64", ResticStatus::unexpected_output, 0,
       u"restic 0.16.4 compiled with go1.21.6 on windows/amd64 "},
      {u"out {\"message_type\":\"version\",\"version\":\"0.17\"}", ResticStatus::unexpected_output, 0,
       u"{\"message_type\":\"version\",\"version\":\"0.17\"} "},
      {u"err Fatal: unknown flag: --json\nexit 1", ResticStatus::restic_failed, 0, u"Fatal: unknown flag: --json"},
  };
  for (const auto& c : cases) {
    StandInScript guard(c.script);
    uint32_t version = 99;
    char16_t message[512] = u"x";
    EXPECT_EQ(query_restic_version(stand_in().c_str(), nullptr, &version, message, 512), c.status)
        << *to_utf8(c.script);
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(std::u16string(message), c.message);
  }
}

TEST(QueryResticVersion, AWindowsProgramThatIsNotResticIsTooOld) {
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  std::u16string hostname = as_u16(system) + std::u16string(u"\\hostname.exe");
  uint32_t version = 0;
  char16_t message[512];
  // It either prints something that is no JSON version (status 8) or refuses restic's arguments (status 7).
  ResticStatus status = query_restic_version(hostname.c_str(), nullptr, &version, message, 512);
  EXPECT_TRUE(status == ResticStatus::unexpected_output || status == ResticStatus::restic_failed);
  EXPECT_EQ(version, 0u);
  EXPECT_NE(std::u16string(message), u"");  // what it printed instead
}

TEST(ReadRepositoryId, WantsLowercaseHex) {
  RepositoryAccess access = access_for_tests();
  std::string id(64, 'c');
  char out[kRepositoryIdCapacity];
  char16_t message[512];
  {
    StandInScript guard(u"out {\"version\":2,\"id\":\"" + *to_utf16(id) + u"\",\"chunker_polynomial\":\"1\"}");
    ASSERT_EQ(read_repository_id(stand_in().c_str(), &access, nullptr, out, message, 512), ResticStatus::ok);
    EXPECT_EQ(std::string(out), id);
  }
  StandInScript guard(u"out {\"version\":2,\"id\":\"" + *to_utf16(std::string(64, 'C')) + u"\"}");
  EXPECT_EQ(read_repository_id(stand_in().c_str(), &access, nullptr, out, message, 512),
            ResticStatus::unexpected_output);
  EXPECT_EQ(std::string(out), "");
  EXPECT_EQ(read_repository_id(stand_in().c_str(), nullptr, nullptr, out, message, 512),
            ResticStatus::invalid_argument);
}

TEST(Commands, RefuseMalformedInputsWithoutStartingRestic) {
  // Started, this path would fail with status 2: status 1 shows nothing was started.
  std::u16string missing = temp_folder(u"commands-missing") + u"\\nothing\\restic.exe";
  RepositoryAccess access = access_for_tests();
  std::vector<FindData> records;
  bool is_file = false;
  char16_t message[512];
  for (const std::string& id : {std::string(65, 'a'), std::string("abcg"), std::string("")})
    EXPECT_EQ(list_folder(missing.c_str(), &access, id.c_str(), u"\\", nullptr, &records, &is_file, message, 512),
              ResticStatus::invalid_argument)
        << id;
  std::u16string too_long = u"\\" + std::u16string(3072, u'a');
  EXPECT_EQ(list_folder(missing.c_str(), &access, "abc", too_long.c_str(), nullptr, &records, &is_file, message, 512),
            ResticStatus::invalid_argument);
  std::string output;
  for (const char16_t* root : {u"", u"\\", u"\\\\"})
    EXPECT_EQ(find_versions(missing.c_str(), &access, "alpha", root, nullptr, &output, message, 512),
              ResticStatus::invalid_argument);
  EXPECT_EQ(find_versions(missing.c_str(), &access, "", u"\\a.txt", nullptr, &output, message, 512),
            ResticStatus::invalid_argument);
  IndexStatus index_status;
  SnapshotIndex* index = index_create(0);
  EXPECT_EQ(list_whole_snapshot(missing.c_str(), &access, "xyz", nullptr, index, &index_status, message, 512),
            ResticStatus::invalid_argument);
  index_free(index);
  EXPECT_EQ(list_folder(missing.c_str(), &access, "abc", u"\\", nullptr, &records, &is_file, message, 512),
            ResticStatus::start_failed);  // the same call with good inputs does start
}

TEST(FindVersions, QuotesHostAndPatternAndBoundsTheOutput) {
  RepositoryAccess access = access_for_tests();
  std::string output;
  char16_t message[512];
  {
    StandInScript guard(u"args\noutraw [");
    ASSERT_EQ(find_versions(stand_in().c_str(), &access, "my host", u"\\C\\a*b [1]?.txt", nullptr, &output, message,
                            512),
              ResticStatus::ok);
    EXPECT_EQ(output, "arg:find\narg:--json\narg:--no-lock\narg:--host=my host\narg:/C/a[*]b [[]1][?].txt\n[\n");
  }
  for (const char16_t* flood : {u"outline 16777300", u"lines 200000"}) {  // one line, or many, over 16 MiB
    StandInScript guard(flood);
    EXPECT_EQ(find_versions(stand_in().c_str(), &access, "h", u"\\a", nullptr, &output, message, 512),
              ResticStatus::out_of_memory)
        << *to_utf8(flood);
  }
}

TEST(Commands, WholeOutputStopsAtTheCommandsBound) {
  RepositoryAccess access = access_for_tests();
  const std::u16string stopped = u"restic printed more than 1 MiB, far more than this command ever needs; it was stopped.";
  struct Case {
    const char* name;
    ResticStatus (*call)(const RepositoryAccess& access, char16_t* message);
    ResticStatus status;  // past the bound
  } cases[] = {
      {"version",
       [](const RepositoryAccess&, char16_t* message) {
         uint32_t version = 0;
         return query_restic_version(stand_in().c_str(), nullptr, &version, message, 512);
       },
       ResticStatus::restic_failed},  // no answer, not an old restic
      {"cat config",
       [](const RepositoryAccess& access, char16_t* message) {
         char id[kRepositoryIdCapacity];
         return read_repository_id(stand_in().c_str(), &access, nullptr, id, message, 512);
       },
       ResticStatus::unexpected_output},
  };
  for (const Case& c : cases) {
    char16_t message[512];
    {
      StandInScript exactly(u"outline 1048575");  // with its line feed: exactly 1 MiB, parsed and refused
      EXPECT_EQ(c.call(access, message), ResticStatus::unexpected_output) << c.name;
      EXPECT_NE(std::u16string(message), stopped) << c.name;
    }
    StandInScript flood(u"outline 1048576\nhang");  // one byte more, and restic would never end
    EXPECT_EQ(c.call(access, message), c.status) << c.name;
    EXPECT_EQ(std::u16string(message), stopped) << c.name;
  }
}

TEST(ListSnapshots, AHundredThousandSnapshotsFitTheBound) {
  RepositoryAccess access = access_for_tests();
  StandInScript guard(u"snapshots 100000");
  SnapshotList* list = nullptr;
  char16_t message[512] = {};
  ASSERT_EQ(list_snapshots(stand_in().c_str(), &access, nullptr, "YYYY-MM-DD_hh-mm-ss", &list, message, 512),
            ResticStatus::ok)
      << *to_utf8(message);
  SnapshotListPtr owned(list);
  EXPECT_EQ(snapshot_list_count(list), 100000u);
}

TEST(ListWholeSnapshot, FeedsTheIndexLineByLine) {
  RepositoryAccess access = access_for_tests();
  char16_t message[512];
  IndexStatus index_status = IndexStatus::malformed;
  SnapshotIndex* index = index_create(0);
  {
    StandInScript guard(
        u"out {\"message_type\":\"snapshot\",\"id\":\"ab\"}\n"
        u"out {\"name\":\"data\",\"type\":\"dir\",\"path\":\"/data\",\"message_type\":\"node\"}\n"
        u"outraw {\"name\":\"a.txt\",\"type\":\"file\",\"path\":\"/data/a.txt\",\"size\":3,\"message_type\":\"node\"}");
    ASSERT_EQ(list_whole_snapshot(stand_in().c_str(), &access, "ab", nullptr, index, &index_status, message, 512),
              ResticStatus::ok);
  }
  EXPECT_EQ(index_status, IndexStatus::ok);
  EXPECT_EQ(index_entry_count(index), 2u);
  index_free(index);

  index = index_create(0);
  StandInScript guard(u"out {\"message_type\":\"node\"\nhang");
  EXPECT_EQ(list_whole_snapshot(stand_in().c_str(), &access, "ab", nullptr, index, &index_status, message, 512),
            ResticStatus::unexpected_output);
  EXPECT_EQ(index_status, IndexStatus::malformed);
  index_free(index);
}

}  // namespace
}  // namespace tarnwick
