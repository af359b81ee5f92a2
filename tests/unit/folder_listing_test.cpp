/*
 * Checks how restic's JSON lines become directory records, from a single node up to a size-limited
 * listing. One node goes through node_to_find_data, which decides whether its name can be shown
 * and fills attributes, size and times. Whole outputs, recorded or spelled out here, go through
 * parse_folder_listing, which picks the direct children of one folder and reports a ResticStatus.
 * The last part feeds FolderListingParser line by line under a byte limit and reads back the
 * CompactRecords it filled. The tests share no state.
 */
#include "snapshots/folder_listing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/text.h"

using namespace tarnwick;

namespace {

// Reads in binary mode so that line ends reach the parser exactly as recorded. A file that cannot
// be opened gives an empty string, not an error, so it shows up later as a wrong status or
// listing.
std::string read_fixture(const char* name) {
  std::ifstream file(std::string(TARNWICK_FIXTURES) + "/snapshot_contents/" + name, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A name that does not convert to UTF-8 becomes "?", which is in none of the expected lists, so
// the comparison fails instead of the test reading an empty optional.
std::vector<std::string> names_of(const std::vector<FindData>& records) {
  std::vector<std::string> names;
  for (const FindData& record : records) names.push_back(to_utf8(record.file_name).value_or("?"));
  return names;
}

// Counted in 100-nanosecond ticks since 1601: 1709294400 Unix seconds plus 11644473600 seconds
// between 1601 and 1970 make 13353768000, times 10^7.
constexpr uint64_t kMarch1Noon = 133537680000000000ull;  // 2024-03-01T12:00:00Z

// ---- node_to_find_data ----

struct NameCase {
  std::string name;
  bool kept;
};

class NodeName : public testing::TestWithParam<NameCase> {};

TEST_P(NodeName, KeepsOnlyNamesTheHostCanShow) {
  NodeInfo node;
  // GetParam() returns a reference to the stored parameter, so the pointer from c_str() stays
  // valid while the node is used.
  node.name = GetParam().name.c_str();
  // With no time set, the name alone decides whether the node is kept; missing times do not refuse
  // a node.
  node.mtime = node.atime = node.ctime = kNoTime;
  FindData record;
  EXPECT_EQ(node_to_find_data(node, &record), GetParam().kept);
  if (GetParam().kept) {
    EXPECT_EQ(to_utf8(record.file_name), GetParam().name);
  } else {
    // A refused node must leave a record that reads as empty, with neither a partial name nor
    // attributes in it.
    EXPECT_EQ(record.file_name[0], 0);
    EXPECT_EQ(record.attributes, 0u);
  }
}

// The longest name kept has 259 UTF-16 units; 260 are refused. Units count, not bytes: 129 emoji
// take 516 bytes in UTF-8 but 258 units, and pass. Names made up of spaces with at most two dots
// are refused, while "...a" passes because a letter follows the dots. "bad\xFF" fails as invalid
// UTF-8. The literal with \x9F is split before "e.txt" because a hex escape swallows following hex
// digits, and e is one.
INSTANTIATE_TEST_SUITE_P(
    Names, NodeName,
    testing::Values(NameCase{"report.txt", true}, NameCase{"name with spaces", true},
                    NameCase{"Gr\xC3\xBC\xC3\x9F" "e.txt", true}, NameCase{"\xF0\x9F\x98\x80.txt", true},
                    NameCase{"...a", true}, NameCase{".hidden", true}, NameCase{"", false}, NameCase{".", false},
                    NameCase{"..", false}, NameCase{" . ", false}, NameCase{". .", false}, NameCase{"  ", false},
                    NameCase{"back\\slash", false}, NameCase{"a/b", false}, NameCase{"bad\xFF", false},
                    NameCase{std::string(259, 'x'), true}, NameCase{std::string(260, 'x'), false},
                    // 129 surrogate pairs are 258 units; one more pair is 260.
                    NameCase{[] { std::string s; for (int i = 0; i < 129; ++i) s += "\xF0\x9F\x98\x80"; return s; }(), true},
                    NameCase{[] { std::string s; for (int i = 0; i < 130; ++i) s += "\xF0\x9F\x98\x80"; return s; }(), false}));

// Differs from the empty-string case above: here no name is ever assigned to the node.
TEST(NodeToFindData, LeavesOutANodeWithoutName) {
  FindData record;
  EXPECT_FALSE(node_to_find_data(NodeInfo{}, &record));
}

TEST(NodeToFindData, FolderAndFileAttributesAndSize) {
  // The last three fields are mtime, atime and ctime, in that order. 0x11 below is the Windows
  // directory bit 0x10 together with the read-only bit 0x01.
  NodeInfo folder{"dir", true, 0, 1, 2, 3};
  FindData record;
  ASSERT_TRUE(node_to_find_data(folder, &record));
  EXPECT_EQ(record.attributes, 0x11u);
  EXPECT_EQ(record.size_high, 0u);
  EXPECT_EQ(record.size_low, 0u);

  // The size needs more than 32 bits: 0x100000005 splits into high part 1 and low part 5. The
  // record still holds the folder from above, so the exact match with 0x01 also proves that the
  // old directory bit is gone.
  NodeInfo file{"big.bin", false, 0x100000005ull, 1, 2, 3};
  ASSERT_TRUE(node_to_find_data(file, &record));
  EXPECT_EQ(record.attributes, 0x01u);
  EXPECT_EQ(record.size_high, 1u);
  EXPECT_EQ(record.size_low, 5u);
}

// The first row holds what the node carries, the second what the record must show for it.
struct TimeCase {
  uint64_t mtime, atime, ctime;
  uint64_t expect_write, expect_access, expect_creation;
};

class NodeTimes : public testing::TestWithParam<TimeCase> {};

TEST_P(NodeTimes, FillsTheThreeTimes) {
  const TimeCase& c = GetParam();
  FindData record;
  ASSERT_TRUE(node_to_find_data(NodeInfo{"f", false, 1, c.mtime, c.atime, c.ctime}, &record));
  EXPECT_EQ(from_file_time(record.last_write_time), c.expect_write);
  EXPECT_EQ(from_file_time(record.last_access_time), c.expect_access);
  EXPECT_EQ(from_file_time(record.creation_time), c.expect_creation);
}

// A missing mtime becomes kUnknownTime. A missing atime or ctime takes the mtime, and becomes 0
// when there is no mtime either. So {10, 20, none} gives creation time 10, from the mtime and not
// from the atime, and three missing times give kUnknownTime, 0, 0.
INSTANTIATE_TEST_SUITE_P(
    Times, NodeTimes,
    testing::Values(TimeCase{kNoTime, kNoTime, kNoTime, kUnknownTime, 0, 0},
                    TimeCase{kNoTime, 20, 30, kUnknownTime, 20, 30},
                    TimeCase{10, kNoTime, kNoTime, 10, 10, 10},
                    TimeCase{10, 20, kNoTime, 10, 20, 10},
                    TimeCase{10, 20, 30, 10, 20, 30}));

// ---- parse_folder_listing on recorded restic output ----

TEST(ParseFolderListing, ListsAFolderInResticOrderWithoutUnshowableNames) {
  std::vector<FindData> records;
  // Starts as true so that the check below fails unless the parser itself stores false.
  bool is_file = true;
  ASSERT_EQ(parse_folder_listing(read_fixture("ls_documents.jsonl"), "/C/Users/me/Documents", &records, &is_file),
            ResticStatus::ok);
  EXPECT_FALSE(is_file);
  // ". ." and "back\slash.txt" are left out.
  EXPECT_EQ(names_of(records),
            (std::vector<std::string>{"Gr\xC3\xBC\xC3\x9F" "e.txt", "[a]*.txt", "name with spaces.txt",
                                      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", "\xF0\x9F\x98\x80.txt"}));
  // The second record is "[a]*.txt": wildcard characters in a name are ordinary characters here
  // and change nothing about its size or times.
  const FindData& glob = records[1];
  EXPECT_EQ(glob.attributes, kFileAttributes);
  EXPECT_EQ(glob.size_low, 5u);
  EXPECT_EQ(from_file_time(glob.last_write_time), kMarch1Noon);
  EXPECT_EQ(from_file_time(glob.last_access_time), kMarch1Noon);
}

TEST(ParseFolderListing, TakesOnlyTheDirectChildrenOfTheFolder) {
  // One listing of the whole snapshot serves all the cases, so the folder argument alone selects
  // the entries. For "/" the result is "C" and not "Users", which lies one level deeper; an
  // existing folder without children gives ok and no records.
  const std::string whole = read_fixture("ls_whole.jsonl");
  struct Case {
    const char* folder;
    std::vector<std::string> names;
  };
  for (const Case& c : {Case{"/", {"C"}}, Case{"/C", {"Users", "deep"}},
                        Case{"/C/Users/me", {"Documents", "empty folder", "report.txt"}},
                        Case{"/C/deep/a/b/c/d/e/f/g/h", {"bottom.txt"}}, Case{"/C/Users/me/empty folder", {}}}) {
    std::vector<FindData> records;
    bool is_file = false;
    EXPECT_EQ(parse_folder_listing(whole, c.folder, &records, &is_file), ResticStatus::ok) << c.folder;
    EXPECT_EQ(names_of(records), c.names) << c.folder;
  }
}

TEST(ParseFolderListing, FoldersAreReadOnlyDirectories) {
  std::vector<FindData> records;
  bool is_file = false;
  ASSERT_EQ(parse_folder_listing(read_fixture("ls_whole.jsonl"), "/C/Users/me", &records, &is_file), ResticStatus::ok);
  // Stops the test before the fixed indexes below could read past the end.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].attributes, kFolderAttributes);
  EXPECT_EQ(records[2].attributes, kFileAttributes);
  EXPECT_EQ(records[2].size_low, 16u);
}

// The same two outputs go through all three calls. The path of a file gives path_not_found just
// like a missing path, and is_file tells the two apart, so the last call has to set it back to
// false.
TEST(ParseFolderListing, EmptyFolderAndFileAndMissingPath) {
  std::vector<FindData> records;
  bool is_file = false;
  EXPECT_EQ(parse_folder_listing(read_fixture("ls_empty_folder.jsonl"), "/C/Users/me/empty folder", &records, &is_file),
            ResticStatus::ok);
  EXPECT_TRUE(records.empty());

  EXPECT_EQ(parse_folder_listing(read_fixture("ls_file.jsonl"), "/C/Users/me/report.txt", &records, &is_file),
            ResticStatus::path_not_found);
  EXPECT_TRUE(is_file);
  EXPECT_TRUE(records.empty());

  EXPECT_EQ(parse_folder_listing(read_fixture("ls_whole.jsonl"), "/C/Users/nobody", &records, &is_file),
            ResticStatus::path_not_found);
  EXPECT_FALSE(is_file);
  EXPECT_TRUE(records.empty());
}

TEST(ParseFolderListing, TopFolderOfASnapshotWithoutEntries) {
  const std::string whole = read_fixture("ls_whole.jsonl");
  // Keeps the first line with its newline. Without a newline in the fixture, npos + 1 wraps to 0
  // and the line would be empty.
  const std::string snapshot_line = whole.substr(0, whole.find('\n') + 1);
  std::vector<FindData> records;
  bool is_file = true;
  EXPECT_EQ(parse_folder_listing(snapshot_line, "/", &records, &is_file), ResticStatus::ok);
  EXPECT_TRUE(records.empty());
  EXPECT_FALSE(is_file);
  // The top folder counts as present even when nothing at all was printed, while any other folder
  // has to appear in the output: the same empty text gives path_not_found for "/C".
  EXPECT_EQ(parse_folder_listing("", "/", &records, &is_file), ResticStatus::ok);
  EXPECT_EQ(parse_folder_listing("", "/C", &records, &is_file), ResticStatus::path_not_found);
  EXPECT_FALSE(is_file);
}

TEST(ParseFolderListing, UnexpectedOutputKeepsNoPartialListing) {
  const std::string good = read_fixture("ls_documents.jsonl");
  const std::string folder = "/C/Users/me/Documents";
  struct Case {
    const char* what;
    std::string output;
  };
  // The first three cases begin with valid entries of the folder, so records gathered before the
  // bad line must be thrown away again. White space alone is unexpected output, unlike the empty
  // text in the test above.
  for (const Case& c : {Case{"plain text line", good + "Fatal: something went wrong\n"},
                        Case{"truncated last line", good.substr(0, good.size() - 40)},
                        Case{"array line", good + "[1,2]\n"}, Case{"white space only", " \n\t\r\n"}}) {
    std::vector<FindData> records;
    bool is_file = false;
    EXPECT_EQ(parse_folder_listing(c.output, folder, &records, &is_file), ResticStatus::unexpected_output) << c.what;
    EXPECT_TRUE(records.empty()) << c.what;
  }
}

TEST(ParseFolderListing, ToleratesCarriageReturnsBlankLinesAndNonNodeLines) {
  std::string output;
  std::istringstream lines(read_fixture("ls_documents.jsonl"));
  // getline strips the newline; each line then gets leading spaces, a carriage return and a blank
  // line after it.
  for (std::string line; std::getline(lines, line);) output += "  " + line + " \r\n\n";
  output += "{\"message_type\":\"summary\",\"path\":\"/C/Users/me/Documents/x\"}\n";
  // This line has a fitting path and a name, so the missing message_type is what keeps it out. The
  // count therefore stays at the 5 names of the recorded folder.
  output += "{\"path\":\"/C/Users/me/Documents/y\",\"name\":\"y\"}\n";
  std::vector<FindData> records;
  bool is_file = false;
  ASSERT_EQ(parse_folder_listing(output, "/C/Users/me/Documents", &records, &is_file), ResticStatus::ok);
  EXPECT_EQ(records.size(), 5u);
}

TEST(ParseFolderListing, SkipsEntriesWithoutNameAndReadsOddFields) {
  const std::string output =
      "{\"message_type\":\"node\",\"path\":\"/d\",\"type\":\"dir\"}\n"
      "{\"message_type\":\"node\",\"path\":\"/d/noname\",\"type\":\"file\"}\n"
      "{\"message_type\":\"node\",\"path\":\"/d/f\",\"name\":\"f\",\"size\":-3,\"mtime\":\"yesterday\"}\n"
      "{\"message_type\":\"node\",\"path\":\"/d/g\",\"name\":\"g\",\"type\":\"dir\",\"size\":7}\n"
      "{\"message_type\":\"node\",\"path\":\"/d/h\",\"name\":\"h\",\"type\":\"symlink\",\"size\":9}\n"
      "{\"message_type\":\"node\",\"path\":\"/d/g/deeper\",\"name\":\"deeper\"}\n"
      "{\"message_type\":\"node\",\"path\":\"/dx/other\",\"name\":\"other\"}\n"
      "{\"message_type\":\"node\",\"path\":7,\"name\":\"seven\"}\n";
  std::vector<FindData> records;
  bool is_file = false;
  // The folder's own line, the nameless entry, the grandchild "/d/g/deeper" and the numeric path
  // are left out. So is "/dx/other", which begins with the text "/d" but lies in another folder.
  ASSERT_EQ(parse_folder_listing(output, "/d", &records, &is_file), ResticStatus::ok);
  ASSERT_EQ(names_of(records), (std::vector<std::string>{"f", "g", "h"}));
  // Odd fields fall back instead of refusing the entry: size -3 becomes 0 and the time "yesterday"
  // becomes kUnknownTime. The folder g drops its size 7, and the symlink h is shown as a file with
  // size 9.
  EXPECT_EQ(records[0].size_low, 0u);
  EXPECT_EQ(from_file_time(records[0].last_write_time), kUnknownTime);
  EXPECT_EQ(records[1].attributes, kFolderAttributes);
  EXPECT_EQ(records[1].size_low, 0u);
  EXPECT_EQ(records[2].attributes, kFileAttributes);
  EXPECT_EQ(records[2].size_low, 9u);
}

TEST(ParseFolderListing, RefusesMissingOutputs) {
  std::vector<FindData> records;
  bool is_file = false;
  // An empty output for "/" succeeds when both outputs are given, so the null pointer is what
  // causes the refusal. The cast gives that pointer its record type, which a bare nullptr lacks.
  EXPECT_EQ(parse_folder_listing("", "/", static_cast<std::vector<FindData>*>(nullptr), &is_file),
            ResticStatus::invalid_argument);
  EXPECT_EQ(parse_folder_listing("", "/", &records, nullptr), ResticStatus::invalid_argument);
}

// ---- the bound of what a listing keeps ----

// A folder of `count` files with names of 12 characters, line by line.
std::vector<std::string> folder_lines(int count) {
  std::vector<std::string> lines{R"({"message_type":"snapshot","id":"x"})",
                                 R"({"message_type":"node","path":"/d","name":"d","type":"dir"})"};
  // The index is also the size, so entry 199 is "file-0000199" with 199 bytes and a mixed-up
  // record can be recognised.
  for (int i = 0; i < count; ++i) {
    char line[160];
    std::snprintf(line, sizeof line,
                  R"({"message_type":"node","path":"/d/file-%07d","name":"file-%07d","type":"file","size":%d})", i,
                  i, i);
    lines.push_back(line);
  }
  return lines;
}

// Every limit either keeps the whole folder within it, or refuses the folder
// as too large and keeps nothing; the records take a small part of what
// whole find-data records would.
TEST(FolderListingBound, KeepsTheFolderWithinTheLimitOrNothing) {
  constexpr int kEntries = 200;
  const std::vector<std::string> lines = folder_lines(kEntries);
  // With 200 entries the limits around the edge are 9600 bytes, which is refused, and 20000 bytes,
  // which is enough.
  struct Case {
    size_t limit;
    bool kept;
  };
  // Within 100 bytes an entry in both builds (the arrays' growth differs a little between them).
  const Case cases[] = {{0, false},         {1000, false},         {kEntries * 48, false},
                        {kEntries * 100, true}, {kEntries * 128, true}, {size_t{1} << 20, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    CompactRecords records;
    FolderListingParser parser("/d", &records, c.limit);
    ResticStatus status = ResticStatus::ok;
    // Feeding stops at the first status other than ok, and finish is called only if every line was
    // accepted.
    for (const std::string& line : lines)
      if (status == ResticStatus::ok) status = parser.add_line(line);
    bool is_file = true;
    if (status == ResticStatus::ok) status = parser.finish(&is_file);
    // A listing over the limit is reported as out_of_memory; too_large() must agree with it.
    EXPECT_EQ(status, c.kept ? ResticStatus::ok : ResticStatus::out_of_memory);
    EXPECT_EQ(parser.too_large(), !c.kept);
    EXPECT_LE(records.bytes(), c.limit);
    if (!c.kept) {
      // Both are checked because the storage must be given up too, not just the entries.
      EXPECT_EQ(records.size(), 0u);
      EXPECT_EQ(records.bytes(), 0u);
      continue;
    }
    ASSERT_EQ(records.size(), size_t{kEntries});
    EXPECT_LT(records.bytes(), kEntries * sizeof(FindData) / 8);
    FindData last;
    // expand rebuilds a full record from the compact form. The last entry is the one stored after
    // all growth of the arrays, so its name and size show that the offsets still fit.
    records.expand(kEntries - 1, last);
    EXPECT_EQ(to_utf8(last.file_name), "file-0000199");
    EXPECT_EQ(last.size_low, 199u);
  }
}

}  // namespace
