/*
 * Builds a SnapshotIndex line by line from restic's JSON listing and checks what it answers:
 * folder positions, child lists, file checks, memory cost and refusals. The calls have a fixed
 * order: create, add lines, finish, then look up. Lines come from a recorded listing, from small
 * hand-written nodes or from a generated stream of a million entries. For the recording,
 * parse_folder_listing reads the same text and its records serve as the reference. The limit tests
 * set the counters with index_assume_filled instead of feeding billions of lines. The split_parent
 * cases at the end work on plain paths without an index.
 */
#include "snapshots/snapshot_index.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "snapshots/paths_in_snapshot.h"
#include "snapshots/snapshot_index_testing.h"
#include "support/text.h"

using namespace tarnwick;

namespace {

// Releases through index_free, so an index is also freed when a failed ASSERT leaves the test
// early.
struct IndexDeleter {
  void operator()(SnapshotIndex* index) const { index_free(index); }
};
using IndexPtr = std::unique_ptr<SnapshotIndex, IndexDeleter>;

// Binary mode keeps the recorded line ends. A fixture that cannot be opened gives an empty string
// here, so the failure shows up in the test that uses the text.
std::string read_fixture(const char* name) {
  std::ifstream file(std::string(TARNWICK_FIXTURES) + "/snapshot_contents/" + name, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Hands over pointer and length, so the line end is not part of what the index sees.
IndexStatus add(SnapshotIndex* index, const std::string& line) {
  return index_add_line(index, line.data(), line.size());
}

// Returns only the last line's status. That is enough to detect an earlier refusal, because an
// index that has refused one line refuses the later ones too. Output without lines gives ok.
IndexStatus add_lines(SnapshotIndex* index, const std::string& output) {
  std::istringstream lines(output);
  IndexStatus status = IndexStatus::ok;
  for (std::string line; std::getline(lines, line);) status = add(index, line);
  return status;
}

// Inserts the path without JSON escaping, so it must not contain quotes, backslashes or control
// characters. It writes no "name", which makes the index take the name from the path.
std::string node(const std::string& path, bool dir = false) {
  return "{\"message_type\":\"node\",\"path\":\"" + path + "\",\"type\":\"" + (dir ? "dir" : "file") + "\"}";
}

// The results of add are ignored because a refused line makes index_finish fail as well. The
// budget of 0 means no budget.
IndexPtr finished_index(const std::vector<std::string>& lines) {
  IndexPtr index(index_create(0));
  for (const std::string& line : lines) add(index.get(), line);
  EXPECT_EQ(index_finish(index.get()), IndexStatus::ok);
  return index;
}

// A name that cannot be converted becomes "?", which keeps the positions of the other names in the
// comparison.
std::vector<std::string> names_of(const std::vector<FindData>& records) {
  std::vector<std::string> names;
  for (const FindData& record : records) names.push_back(to_utf8(record.file_name).value_or("?"));
  return names;
}

// Keeps the order of the records, so comparing the result checks the order as well as the names.
std::vector<std::string> listed(const SnapshotIndex* index, const char* restic_path) {
  std::vector<FindData> records;
  EXPECT_EQ(list_index_folder(index, restic_path, &records), ResticStatus::ok) << restic_path;
  return names_of(records);
}

// Keeps the text beside the index built from it, so both readers can be given the same input.
// Googletest makes a new fixture object for each test, so the tests share no state.
class RecordedSnapshot : public testing::Test {
 protected:
  void SetUp() override {
    whole_ = read_fixture("ls_whole.jsonl");
    index_.reset(index_create(0));
    // A fatal failure in SetUp makes googletest skip the test body, so the tests can rely on a
    // finished index.
    ASSERT_EQ(add_lines(index_.get(), whole_), IndexStatus::ok);
    ASSERT_EQ(index_finish(index_.get()), IndexStatus::ok);
  }
  std::string whole_;
  IndexPtr index_;
};

TEST_F(RecordedSnapshot, HoldsEveryNodeInResticsOrder) {
  // The root is not counted, although it occupies entry 0.
  EXPECT_EQ(index_entry_count(index_.get()), 23u);
  EXPECT_TRUE(index_children_sorted(index_.get()));
  const int64_t me = index_find_folder(index_.get(), "/C/Users/me");
  // Greater than 0 rules out both -1 for not found and 0 for the root.
  ASSERT_GT(me, 0);
  ASSERT_EQ(index_child_count(index_.get(), me), 3u);
  // Children are numbered from 0 in listing order: "Documents", "empty folder", "report.txt".
  NodeInfo report = index_child(index_.get(), me, 2);
  EXPECT_STREQ(report.name, "report.txt");
  EXPECT_FALSE(report.is_dir);
  EXPECT_EQ(report.size, 16u);
  EXPECT_NE(report.mtime, kNoTime);
  EXPECT_TRUE(index_child(index_.get(), me, 0).is_dir);
}

// Every folder listed from the index equals the listing parsed from the same
// restic output, records and all.
TEST_F(RecordedSnapshot, ListsEveryFolderLikeTheFolderParser) {
  // The paths include the root, a name with a space and a chain eight folders below /C/deep.
  for (const char* folder : {"/", "/C", "/C/Users", "/C/Users/me", "/C/Users/me/Documents", "/C/Users/me/empty folder",
                             "/C/deep", "/C/deep/a/b/c/d/e/f/g", "/C/deep/a/b/c/d/e/f/g/h"}) {
    std::vector<FindData> from_index, from_parser;
    bool is_file = false;
    ASSERT_EQ(list_index_folder(index_.get(), folder, &from_index), ResticStatus::ok) << folder;
    ASSERT_EQ(parse_folder_listing(whole_, folder, &from_parser, &is_file), ResticStatus::ok) << folder;
    // Stops before the loop when the counts differ, since the loop indexes both vectors by the
    // size of the first.
    ASSERT_EQ(from_index.size(), from_parser.size()) << folder;
    for (size_t i = 0; i < from_index.size(); ++i) {
      // Comparing raw bytes covers the unused characters behind a name and any padding too, so
      // both readers must fill these alike.
      EXPECT_EQ(std::memcmp(&from_index[i], &from_parser[i], sizeof(FindData)), 0) << folder << " record " << i;
    }
  }
}

// Lookup takes restic's spelling literally: one leading slash, single slashes between names, no
// trailing slash except for the root, and matching case. The last path is an existing file, as the
// host path test below shows, so it is turned down for being a file and not for its wildcard
// characters.
TEST_F(RecordedSnapshot, FindsFoldersOnly) {
  struct Case {
    const char* path;
    bool found;
  };
  for (const Case& c : {Case{"/", true}, Case{"/C", true}, Case{"/C/Users/me/Documents", true},
                        Case{"/C/deep/a/b/c/d/e/f/g/h", true}, Case{"/C/Users/me/empty folder", true},
                        Case{"/C/Users/me/report.txt", false}, Case{"/C/Users/nobody", false}, Case{"/C/", false},
                        Case{"//C", false}, Case{"/C//Users", false}, Case{"C", false}, Case{"", false},
                        Case{"/c", false}, Case{"/C/Users/me/Documents/[a]*.txt", false}}) {
    // The root is entry 0, so found means 0 or more, not merely non-zero.
    EXPECT_EQ(index_find_folder(index_.get(), c.path) >= 0, c.found) << c.path;
  }
  EXPECT_EQ(index_find_folder(index_.get(), "/"), 0);
}

// Host paths are treated more loosely than restic paths: doubled and trailing backslashes are
// ignored, and an empty path means the root. Letter case still counts.
TEST_F(RecordedSnapshot, ListsHostPathsAndTellsFilesFromFolders) {
  std::vector<FindData> records;
  EXPECT_EQ(list_folder_from_index(index_.get(), u"\\C\\\\Users\\me\\", &records), ResticStatus::ok);
  EXPECT_EQ(names_of(records), (std::vector<std::string>{"Documents", "empty folder", "report.txt"}));
  EXPECT_EQ(list_folder_from_index(index_.get(), u"", &records), ResticStatus::ok);
  EXPECT_EQ(names_of(records), std::vector<std::string>{"C"});
  EXPECT_EQ(list_folder_from_index(index_.get(), u"\\C\\Users\\me\\report.txt", &records), ResticStatus::path_not_found);
  // The vector still held "C" from the call before, so this shows that a failed listing also
  // clears old records.
  EXPECT_TRUE(records.empty());

  struct Case {
    const char16_t* path;
    bool file;
  };
  // Brackets and stars in a name are plain characters. Folders, the root, an empty path and a
  // missing parent all give false.
  for (const Case& c : {Case{u"\\C\\Users\\me\\report.txt", true}, Case{u"\\C\\Users\\me\\report.txt\\\\", true},
                        Case{u"\\C\\Users\\me\\Documents\\[a]*.txt", true},
                        Case{u"\\C\\Users\\me\\Documents\\\u65E5\u672C\u8A9E.txt", true},
                        Case{u"\\C\\Users\\me\\REPORT.TXT", false}, Case{u"\\C\\Users\\me\\Documents", false},
                        Case{u"\\C", false}, Case{u"\\", false}, Case{u"", false}, Case{u"\\C\\nothing\\x", false}}) {
    EXPECT_EQ(is_file_in_listing(index_.get(), c.path), c.file) << to_utf8(c.path).value_or("?");
  }
}

// split_parent returns false for paths with a single component, as its cases below state, yet a
// file directly in the root must still be recognised.
TEST(SnapshotIndex, TopLevelFileInTheRootIsAFile) {
  IndexPtr index = finished_index({node("/top.txt"), node("/dir", true)});
  EXPECT_TRUE(is_file_in_listing(index.get(), u"\\top.txt"));
  EXPECT_TRUE(is_file_in_listing(index.get(), u"top.txt\\"));
  EXPECT_FALSE(is_file_in_listing(index.get(), u"\\dir"));
}

TEST(SnapshotIndex, DropsEntriesWhoseFolderDidNotComeFirst) {
  // "/a/b/c" is dropped because "/a/b" comes only after it, and "/x/y" because "/x" never comes.
  // "/ab/z" must not be attached to "/a" merely because the text begins the same. That leaves
  // "/a", "/a/b", "/a/b/d", "/a/b/e", "/a/b/e/f" and "/a/g", six entries. Dropping is not an
  // error: finishing still gives ok.
  IndexPtr index = finished_index({node("/a", true), node("/a/b/c"), node("/a/b", true), node("/a/b/d"),
                                   node("/a/b/e", true), node("/a/b/e/f"), node("/a/g"), node("/x/y"), node("/ab/z")});
  EXPECT_EQ(index_entry_count(index.get()), 6u);
  EXPECT_EQ(listed(index.get(), "/a"), (std::vector<std::string>{"b", "g"}));
  EXPECT_EQ(listed(index.get(), "/a/b"), (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(listed(index.get(), "/a/b/e"), std::vector<std::string>{"f"});
  // A dropped child does not bring its parent folder into being.
  EXPECT_EQ(index_find_folder(index.get(), "/x"), -1);
}

TEST(SnapshotIndex, FindsChildrenWhetherOrNotRestictsOrderHolds) {
  // Both the root ("b" before "a") and "/b" ("z" before "y") are out of order. A search that
  // relied on ascending names could miss "/a" or "/b/y", so lookup must cope when the sorted flag
  // is false.
  IndexPtr unsorted = finished_index({node("/b", true), node("/b/z"), node("/b/y", true), node("/a", true)});
  EXPECT_FALSE(index_children_sorted(unsorted.get()));
  EXPECT_GT(index_find_folder(unsorted.get(), "/a"), 0);
  EXPECT_GT(index_find_folder(unsorted.get(), "/b/y"), 0);
  // Listing keeps the order of arrival and does not sort.
  EXPECT_EQ(listed(unsorted.get(), "/"), (std::vector<std::string>{"b", "a"}));

  // Names that are prefixes of others, and bytes above 0x7F, in strcmp order.
  std::vector<std::string> lines{node("/p", true)};
  // A space (0x20) sorts before "." (0x2E), and that before "b", hence "a b", "a.b", "ab". The
  // last two names start with 0xC3 and 0xE6, which come after "b" only if bytes compare as
  // unsigned values.
  const std::vector<std::string> names{"a", "a b", "a.b", "ab", "abc", "b", "\xC3\xA9", "\xE6\x97\xA5"};
  for (const std::string& name : names) lines.push_back(node("/p/" + name, true));
  IndexPtr sorted = finished_index(lines);
  EXPECT_TRUE(index_children_sorted(sorted.get()));
  for (const std::string& name : names) EXPECT_GT(index_find_folder(sorted.get(), "/p/" + name), 0) << name;
  // "abcd" merely extends the existing "abc", and "aa" falls between the neighbours "a.b" and
  // "ab". Neither may be taken for a near match.
  EXPECT_EQ(index_find_folder(sorted.get(), "/p/abcd"), -1);
  EXPECT_EQ(index_find_folder(sorted.get(), "/p/aa"), -1);

  // Equal names in one folder are not strictly ascending.
  IndexPtr twice = finished_index({node("/same"), node("/same")});
  EXPECT_FALSE(index_children_sorted(twice.get()));
}

TEST(SnapshotIndex, TakesTheNameFromThePathWhenAbsentAndFromNameWhenGiven) {
  // The folder comes from the path in either case: the third line's path ends in "x", but the
  // entry appears in "/d" as "given".
  IndexPtr index = finished_index({"{\"message_type\":\"node\",\"path\":\"/d\",\"type\":\"dir\"}",
                                   "{\"message_type\":\"node\",\"path\":\"/d/from path\"}",
                                   "{\"message_type\":\"node\",\"path\":\"/d/x\",\"name\":\"given\",\"size\":12}"});
  EXPECT_EQ(listed(index.get(), "/d"), (std::vector<std::string>{"from path", "given"}));
  // Entry 1 is "/d", the first line added after the root, and its child 1 is the second one.
  EXPECT_EQ(index_child(index.get(), 1, 1).size, 12u);
}

TEST(SnapshotIndex, SkipsLinesThatAreNotNodes) {
  IndexPtr index(index_create(0));
  const std::string whole = read_fixture("ls_whole.jsonl");
  // The recording's first line, an empty line, white space, another message type, a missing type
  // and a type that is not a string are all accepted without adding anything.
  for (const std::string& line :
       {whole.substr(0, whole.find('\n')), std::string(""), std::string(" \t\r\n"),
        std::string("{\"message_type\":\"summary\",\"path\":\"/x\"}"), std::string("{\"path\":\"/y\"}"),
        std::string("{\"message_type\":7,\"path\":\"/z\"}")}) {
    EXPECT_EQ(add(index.get(), line), IndexStatus::ok) << line;
  }
  EXPECT_EQ(index_finish(index.get()), IndexStatus::ok);
  EXPECT_EQ(index_entry_count(index.get()), 0u);
  // Entry 0 exists even in an empty index, with no children.
  EXPECT_EQ(index_child_count(index.get(), 0), 0u);
}

TEST(SnapshotIndex, MalformedLinesSpoilTheWholeIndex) {
  // The cases are text that is not JSON, JSON that is not an object, a cut-off object, a missing
  // path and a path of the wrong type. The last four are an empty path, the root itself, a path
  // without leading slash and one with a trailing slash.
  for (const std::string& line :
       {std::string("Fatal: repository is locked"), std::string("[1]"), std::string("{\"message_type\":\"node\""),
        std::string("{\"message_type\":\"node\"}"), std::string("{\"message_type\":\"node\",\"path\":7}"),
        node(""), node("/"), node("x/y"), node("/a/")}) {
    // Needs a new index for each line, because the first malformed line decides all later results.
    IndexPtr index(index_create(0));
    ASSERT_EQ(add(index.get(), node("/a", true)), IndexStatus::ok);
    EXPECT_EQ(add(index.get(), line), IndexStatus::malformed) << line;
    // A well-formed line does not repair the index.
    EXPECT_EQ(add(index.get(), node("/b")), IndexStatus::malformed) << line;
    EXPECT_EQ(index_finish(index.get()), IndexStatus::malformed) << line;
    // Even the folder that was accepted before the bad line can no longer be found, so a partial
    // index gives no answers.
    EXPECT_EQ(index_find_folder(index.get(), "/a"), -1) << line;
  }
}

TEST(SnapshotIndex, AcceptsNoLinesAfterFinishingAndNoLookUpsBefore) {
  IndexPtr index(index_create(0));
  ASSERT_EQ(add(index.get(), node("/a", true)), IndexStatus::ok);
  // Before index_finish even the root is not found, although its entry exists.
  EXPECT_EQ(index_find_folder(index.get(), "/"), -1);
  EXPECT_EQ(index_child_count(index.get(), 0), 0u);
  EXPECT_EQ(index_child(index.get(), 0, 0).name, nullptr);
  ASSERT_EQ(index_finish(index.get()), IndexStatus::ok);
  // Finishing a second time changes nothing and gives ok again.
  EXPECT_EQ(index_finish(index.get()), IndexStatus::ok);
  // A late line does more than get refused: it turns the finished index malformed, as the next
  // finish reports.
  EXPECT_EQ(add(index.get(), node("/b")), IndexStatus::malformed);
  EXPECT_EQ(index_finish(index.get()), IndexStatus::malformed);
}

TEST(SnapshotIndex, OutOfRangeChildrenAreAllZero) {
  IndexPtr index = finished_index({node("/a", true), node("/a/f")});
  // Entry 0 is the root with child 0 "/a", entry 1 is "/a" with child 0 "f", and entry 2 is that
  // file. The pairs ask one child too far twice, then for a child of a file, then for an entry
  // past the end. For ~0, adding 1 to the entry would wrap to 0.
  for (auto [entry, n] : {std::pair<uint64_t, uint64_t>{0, 1}, {1, 1}, {2, 0}, {3, 0}, {~0ull, 0}}) {
    NodeInfo info = index_child(index.get(), entry, n);
    EXPECT_EQ(info.name, nullptr);
    // The combined value is 0 only if all four fields are 0.
    EXPECT_EQ(info.size | info.mtime | info.atime | info.ctime, 0u);
  }
  EXPECT_EQ(index_child_count(index.get(), 2), 0u);
  EXPECT_EQ(index_child_count(index.get(), 99), 0u);
}

TEST(SnapshotIndex, NullIsAccepted) {
  EXPECT_EQ(index_cost(nullptr), 0u);
  EXPECT_EQ(index_entry_count(nullptr), 0u);
  // Has no result to check; the test passes this point if the call returns.
  index_free(nullptr);
  EXPECT_EQ(index_add_line(nullptr, "{}", 2), IndexStatus::malformed);
  EXPECT_EQ(index_find_folder(nullptr, "/"), -1);
  std::vector<FindData> records;
  EXPECT_EQ(list_folder_from_index(nullptr, u"\\", &records), ResticStatus::path_not_found);
}

// ---- cost and budget ----

TEST(SnapshotIndexCost, CountsReservedMemory) {
  IndexPtr index(index_create(0));
  // An index without lines already costs 3264 bytes: a fixed 128, room for 64 entries of 48 bytes
  // and 64 name bytes.
  EXPECT_EQ(index_cost(index.get()), 128u + 64 * 48 + 64);
  // 100 top-level files "/f000".."/f099": 101 entries (128 reserved) and
  // 1 + 100 * 5 name bytes (512 reserved); no folder, so no stack yet.
  char line[80];
  for (int i = 0; i < 100; ++i) {
    // The padding to three digits gives every name four characters and a NUL, which the 5 in the
    // sum above relies on.
    int n = std::snprintf(line, sizeof line, "{\"message_type\":\"node\",\"path\":\"/f%03d\"}", i);
    ASSERT_EQ(index_add_line(index.get(), line, n), IndexStatus::ok);
  }
  EXPECT_EQ(index_cost(index.get()), 128u + 128 * 48 + 512);
  // A folder reserves 64 stack elements of 16 bytes and 64 path bytes.
  ASSERT_EQ(add(index.get(), node("/dir", true)), IndexStatus::ok);
  // The folder is entry 102 and brings the names to 505 bytes, so both still fit their arrays.
  // Only the stack and the path are new: 6784 + 1088 = 7872.
  EXPECT_EQ(index_cost(index.get()), 128u + 128 * 48 + 512 + 64 * 16 + 64);
  // Finishing frees the stack and path and adds 4 * 102 + 4 and 4 * 102.
  ASSERT_EQ(index_finish(index.get()), IndexStatus::ok);
  // 6784 + 820 = 7604, less than before finishing.
  EXPECT_EQ(index_cost(index.get()), 128u + 128 * 48 + 512 + 8 * 102 + 4);
}

TEST(SnapshotIndexCost, BudgetRefusesGrowthBeforeMemoryIsTaken) {
  // This is exactly what a new index reserves, so a budget one byte smaller makes index_create
  // return null.
  const uint64_t initial = 128 + 64 * 48 + 64;
  EXPECT_EQ(index_create(initial - 1), nullptr);
  IndexPtr index(index_create(initial));
  ASSERT_NE(index, nullptr);
  // The 65th name byte needs the name pool doubled: 64 more bytes.
  EXPECT_EQ(add(index.get(), node("/" + std::string(62, 'n'))), IndexStatus::ok);
  EXPECT_EQ(add(index.get(), node("/x")), IndexStatus::too_large);
  // The unchanged cost shows that the refused growth was not counted.
  EXPECT_EQ(index_cost(index.get()), initial);
  EXPECT_EQ(add(index.get(), node("/y")), IndexStatus::too_large);
  EXPECT_EQ(index_finish(index.get()), IndexStatus::too_large);
}

TEST(SnapshotIndexCost, FinishingNeedsRoomForTheChildArrays) {
  for (uint64_t extra : {uint64_t{0}, uint64_t{1}}) {
    // Two entries: finishing adds 8 * 2 + 4 = 20 bytes.
    IndexPtr index(index_create(128 + 64 * 48 + 64 + 20 - 1 + extra));
    ASSERT_EQ(add(index.get(), node("/f")), IndexStatus::ok);
    EXPECT_EQ(index_finish(index.get()), extra ? IndexStatus::ok : IndexStatus::too_large);
  }
}

// A synthetic snapshot in restic's order: folders of 99 files below /data.
// The lines carry only what the index keeps, to keep the test quick.
class SyntheticSnapshot {
 public:
  // Only borrows the index, which must outlive this object. The caller adds "/data" first, since
  // entries below a missing folder are dropped.
  explicit SyntheticSnapshot(SnapshotIndex* index) : index_(index) {}
  // Feeds until count_ reaches the wanted number or a line is refused. A full folder makes 100
  // entries, itself and 99 files. For 999999 entries that is 9999 full folders, then one with 98
  // files. Folder numbers start at 0 in each call while count_ carries on, so it is meant for one
  // call per object.
  IndexStatus feed(uint64_t entries) {
    char line[512];
    uint64_t folder = 0;
    while (count_ < entries) {
      int n = std::snprintf(line, sizeof line,
                            "{\"name\":\"folder%06llu\",\"type\":\"dir\",\"path\":\"/data/folder%06llu\","
                            "\"message_type\":\"node\"}",
                            static_cast<unsigned long long>(folder), static_cast<unsigned long long>(folder));
      if (IndexStatus s = add_line(line, n); s != IndexStatus::ok) return s;
      // Checking the count here as well lets the stream end in the middle of a folder.
      for (int f = 0; f < 99 && count_ < entries; ++f) {
        n = std::snprintf(line, sizeof line,
                          "{\"name\":\"file %05d.txt\",\"type\":\"file\",\"path\":\"/data/folder%06llu/file %05d.txt\","
                          "\"size\":%d,\"message_type\":\"node\"}",
                          f, static_cast<unsigned long long>(folder), f, f * 10);
        if (IndexStatus s = add_line(line, n); s != IndexStatus::ok) return s;
      }
      ++folder;
    }
    return IndexStatus::ok;
  }
  uint64_t count() const { return count_; }

 private:
  IndexStatus add_line(const char* line, int length) {
    // Counts before the call, so count() includes the line that was refused.
    ++count_;
    return index_add_line(index_, line, static_cast<size_t>(length));
  }
  SnapshotIndex* index_;
  uint64_t count_ = 0;
};

TEST(SnapshotIndexLarge, AMillionEntriesWithinTheBudget) {
  IndexPtr index(index_create(512ull << 20));
  ASSERT_EQ(add(index.get(), node("/data", true)), IndexStatus::ok);
  SyntheticSnapshot snapshot(index.get());
  // One less, because "/data" is already in the index.
  ASSERT_EQ(snapshot.feed(1000000 - 1), IndexStatus::ok);
  ASSERT_EQ(index_finish(index.get()), IndexStatus::ok);
  EXPECT_EQ(index_entry_count(index.get()), 1000000u);
  EXPECT_TRUE(index_children_sorted(index.get()));
  // If the arrays keep doubling as in the cost tests, this comes to about 72 MiB: 1048576 entries
  // of 48 bytes, a 16 MiB name pool and 8 bytes per entry for the children.
  EXPECT_LE(index_cost(index.get()), 100u << 20);
  const int64_t folder = index_find_folder(index.get(), "/data/folder007777");
  ASSERT_GT(folder, 0);
  std::vector<FindData> records;
  ASSERT_EQ(list_index_folder(index.get(), "/data/folder007777", &records), ResticStatus::ok);
  ASSERT_EQ(records.size(), 99u);
  EXPECT_EQ(to_utf8(records[98].file_name), "file 00098.txt");
  // The generator gives file f a size of f * 10, so file 98 has 980 bytes.
  EXPECT_EQ(records[98].size_low, 980u);
}

TEST(SnapshotIndexLarge, AMillionEntriesOverABudgetOfOneMebibyte) {
  IndexPtr index(index_create(1u << 20));
  ASSERT_EQ(add(index.get(), node("/data", true)), IndexStatus::ok);
  SyntheticSnapshot snapshot(index.get());
  EXPECT_EQ(snapshot.feed(1000000), IndexStatus::too_large);
  // It stops at the first refused growth, long before the end of the stream.
  EXPECT_LT(snapshot.count(), 30000u);
  EXPECT_LE(index_cost(index.get()), 1u << 20);
  EXPECT_EQ(index_finish(index.get()), IndexStatus::too_large);
  EXPECT_EQ(index_find_folder(index.get(), "/data"), -1);
}

// ---- the 32-bit limits ----
//
// Entry indexes and name offsets are 32-bit: at most 0xFFFFFFFF entries (the
// root included, so the last index is 0xFFFFFFFE and `entry + 1` never wraps)
// and a name pool of at most 0xFFFFFFFF bytes. index_assume_filled puts a real
// index at those edges; each case must be refused as too large before a byte
// is written or reserved, and the index must stay refusing and freeable.

constexpr uint64_t kFull = 0xFFFFFFFF;
// Serves as the budget for cases that stay within the 32-bit limits but need arrays of several
// GiB.
constexpr uint64_t kGiB = 1ull << 30;

// count and names_length are the fill levels handed to index_assume_filled, with the root included
// in count. A budget of 0 means none.
struct LimitCase {
  const char* what;
  uint64_t budget;
  uint64_t count;
  uint64_t names_length;
  std::string line;  // empty: finish instead
};

// Adds one real folder before the counters are changed, so the index also holds its stack and path
// while it is being refused.
void expect_refused_cleanly(const LimitCase& c) {
  SCOPED_TRACE(c.what);
  IndexPtr index(index_create(c.budget));
  ASSERT_EQ(add(index.get(), node("/kept", true)), IndexStatus::ok);
  index_assume_filled(index.get(), c.count, c.names_length);
  const uint64_t cost = index_cost(index.get());
  EXPECT_EQ(c.line.empty() ? index_finish(index.get()) : add(index.get(), c.line), IndexStatus::too_large);
  EXPECT_LE(index_cost(index.get()), cost);  // finishing frees the building arrays; nothing grows
  EXPECT_EQ(add(index.get(), node("/kept/later")), IndexStatus::too_large);
  // The answer is too_large and not malformed: the first failure is kept, whatever the later line
  // contains.
  EXPECT_EQ(add(index.get(), "not even JSON"), IndexStatus::too_large);
  EXPECT_EQ(index_finish(index.get()), IndexStatus::too_large);
  EXPECT_EQ(index_status(index.get()), IndexStatus::too_large);
  EXPECT_EQ(index_find_folder(index.get(), "/"), -1);
  std::vector<FindData> records;
  EXPECT_EQ(list_index_folder(index.get(), "/", &records), ResticStatus::path_not_found);
}

// With no budget, only the limits stand between these lines and a name pool
// or entry array past 4 GiB with wrapped offsets. Where a line passes the
// limit, the array it needs is refused by the budget (64-bit) or by the size
// of the address space (32-bit).
TEST(SnapshotIndexLimits, RefusesNamesAndEntriesPastThirtyTwoBits) {
  const std::string long_name(300, 'n');
  // With 100 bytes left below the limit, the long name needs 301, and a 32-bit sum would wrap
  // round to 200 and seem to fit. From kFull - 2, "x" ends exactly at the allowed maximum, so only
  // the budget can refuse it. The same holds for kFull - 1 entries, where one more is still
  // permitted.
  for (const LimitCase& c : {
           // "x" takes two bytes with its NUL.
           LimitCase{"names past 4 GiB by one byte", 0, 2, kFull, node("/x")},
           LimitCase{"names of exactly 4 GiB", 0, 2, kFull - 1, node("/x")},
           LimitCase{"a long name whose end would wrap a 32-bit sum", 0, 2, kFull - 100, node("/" + long_name)},
           LimitCase{"names of 4 GiB - 1, the largest pool", kGiB, 2, kFull - 2, node("/x")},
           LimitCase{"an entry at index 2^32 - 1", 0, kFull, 10, node("/x")},
           LimitCase{"a folder at index 2^32 - 1", 0, kFull, 10, node("/kept/y", true)},
           LimitCase{"an entry at index 2^32 - 2, the last one", kGiB, kFull - 1, 10, node("/x")},
           LimitCase{"finishing 2^32 - 1 entries over a budget", kGiB, kFull, 10, ""},
       }) {
    expect_refused_cleanly(c);
  }
}

// A 32-bit process cannot hold an array of 2 GiB or more (the C runtime
// refuses anything past PTRDIFF_MAX): such growth is too large, never out of
// memory, which the background reader would try again.
TEST(SnapshotIndexLimits, RefusesArraysA32BitProcessCannotHold) {
  if (sizeof(void*) != 4) GTEST_SKIP() << "a 32-bit build's address space";
  for (const LimitCase& c : {
           // The sizes follow from doubling: 2^30 name bytes become 2 GiB, and 2^25 entries of 48
           // bytes go from 1.5 to 3 GiB. Finishing with 2^29 entries needs 4 bytes for each in one
           // array, which is 2 GiB.
           LimitCase{"a name pool of 2 GiB", 0, 2, 1ull << 30, node("/x")},
           LimitCase{"a name pool past SIZE_MAX", 0, 2, kFull - 2, node("/x")},
           LimitCase{"an entry array of 3 GiB", 0, 1ull << 25, 10, node("/x")},
           LimitCase{"an entry array past SIZE_MAX", 0, SIZE_MAX / 48, 10, node("/x")},
           LimitCase{"child arrays of 2 GiB", 0, 1ull << 29, 10, ""},
       }) {
    expect_refused_cleanly(c);
  }
}

// A folder whose records the doubling from 16 would take past what a vector can
// hold in a 32-bit process (about 3.6 million records; 2^21 + 1 doubles to 2^22)
// is listed whole or refused cleanly, never an exception out of a noexcept function.
TEST(SnapshotIndexLimits, AFolderNearWhatAVectorHoldsListsWholeOrFailsCleanly) {
  if (sizeof(void*) != 4) GTEST_SKIP() << "a 32-bit build's address space";
  const size_t children = (size_t{1} << 21) + 1;
  IndexPtr index(index_create(0));
  // The same line can be repeated because equal names are kept as separate entries, which the
  // child count below confirms.
  const std::string line = node("/f");
  for (size_t i = 0; i < children; ++i) ASSERT_EQ(add(index.get(), line), IndexStatus::ok);
  ASSERT_EQ(index_finish(index.get()), IndexStatus::ok);
  ASSERT_EQ(index_child_count(index.get(), 0), children);
  // 1.2 GB of records: whether the process can hold them depends on its address
  // space (4 GiB for a 32-bit Linux program, 2 GiB under Windows).
  std::vector<FindData> records;
  const ResticStatus status = list_index_folder(index.get(), "/", &records);
  if (status == ResticStatus::ok) {
    EXPECT_EQ(records.size(), children);
  } else {
    // Running out of memory is the only failure accepted, and it must not leave part of the list
    // behind.
    EXPECT_EQ(status, ResticStatus::out_of_memory);
    EXPECT_TRUE(records.empty());
  }
}

// ---- split_parent ----

struct SplitCase {
  // parent and name are compared only when ok is true.
  std::u16string path;
  bool ok;
  std::u16string parent;
  std::u16string name;
};

class SplitParent : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitParent, SplitsOffTheLastComponent) {
  SplitPath split;
  EXPECT_EQ(split_parent(GetParam().path, &split), GetParam().ok);
  if (GetParam().ok) {
    EXPECT_EQ(split.parent, GetParam().parent);
    EXPECT_EQ(split.name, GetParam().name);
  }
}

// Trailing and doubled backslashes vanish from the result, and a path without a leading backslash
// keeps its parent without one. Paths with fewer than two components have no parent to split off
// and give false.
INSTANTIATE_TEST_SUITE_P(Paths, SplitParent,
                         testing::Values(SplitCase{u"\\C\\Users\\a.txt", true, u"\\C\\Users", u"a.txt"},
                                         SplitCase{u"\\C\\Users\\a.txt\\\\", true, u"\\C\\Users", u"a.txt"},
                                         SplitCase{u"\\C\\Users\\\\a.txt", true, u"\\C\\Users", u"a.txt"},
                                         SplitCase{u"C\\a.txt", true, u"C", u"a.txt"},
                                         SplitCase{u"\\a.txt", false, u"", u""},
                                         SplitCase{u"a.txt", false, u"", u""},
                                         SplitCase{u"\\\\a.txt\\", false, u"", u""},
                                         SplitCase{u"\\", false, u"", u""}, SplitCase{u"", false, u"", u""}));

}  // namespace
