/*
 * Checks how the JSON answer of restic find for one file becomes a list of distinct file versions
 * with display names. Inputs are recorded answers from fixture files, or text put together by
 * element() and answer(), and go through parse_find_output into a VersionList. That list has two
 * linked parts: versions, oldest first, and snapshots in restic's order, where an index points to
 * the version a snapshot holds. build_version_text reads that list to describe one version.
 * Further tests cover the escaped search pattern, the cache key and the status mapping.
 */
#include "snapshots/versions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/text.h"

using namespace tarnwick;

namespace {

// Binary mode keeps the bytes as recorded, without line end conversion. A file that cannot be
// opened gives an empty string, which then fails the checks of the tests that use it.
std::string read_fixture(const char* name) {
  std::ifstream file(std::string(TARNWICK_FIXTURES) + "/snapshot_contents/" + name, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The "snapshot" ids of a recorded answer, in restic's order.
std::vector<std::string> snapshot_ids(const std::string& output) {
  // The ids are cut out by plain text search and not by the parser under test, so the expected
  // values do not depend on it. The marker has no space after the colon and would miss ids in
  // indented JSON.
  std::vector<std::string> ids;
  const std::string marker = "\"snapshot\":\"";
  for (size_t pos = output.find(marker); pos != std::string::npos; pos = output.find(marker, pos + 1)) {
    size_t start = pos + marker.size();
    ids.push_back(output.substr(start, output.find('"', start) - start));
  }
  return ids;
}

std::vector<std::string> names_of(const VersionList& list) {
  std::vector<std::string> names;
  for (const Version& version : list.versions) names.emplace_back(version.name);
  return names;
}

// One element of a `find --json` answer with one match.
std::string element(const std::string& id, const std::string& path, const std::string& mtime, const std::string& size,
                    const std::string& type = "\"file\"") {
  // mtime, size and type are pasted in as raw JSON, so a caller quotes strings itself and can pass
  // a wrong type on purpose, such as 7 for type. An empty argument leaves the member out.
  std::string match = "{\"path\":\"" + path + "\"";
  if (!type.empty()) match += ",\"type\":" + type;
  if (!mtime.empty()) match += ",\"mtime\":" + mtime;
  if (!size.empty()) match += ",\"size\":" + size;
  match += "}";
  return "{\"matches\":[" + match + "],\"hits\":1,\"snapshot\":\"" + id + "\"}";
}

std::string answer(const std::vector<std::string>& elements) {
  std::string text = "[";
  for (size_t i = 0; i < elements.size(); ++i) text += (i ? "," : "") + elements[i];
  return text + "]\n";
}

// A full id has 64 characters. The parser refuses upper-case ids, so callers pass lower-case hex
// digits.
std::string id(char c) { return std::string(64, c); }

constexpr const char* kReport = "/C/Users/me/report.txt";

TEST(ParseFindOutput, MergesEqualVersionsOfTheRecordedAnswer) {
  const std::string output = read_fixture("find_report.json");
  const std::vector<std::string> ids = snapshot_ids(output);  // newest snapshot first
  ASSERT_EQ(ids.size(), 5u);
  VersionList list;
  ASSERT_EQ(parse_find_output(output, kReport, ids[0].c_str(), nullptr, &list), FindParse::ok);
  ASSERT_EQ(list.versions.size(), 3u);

  // Oldest first; each equal pair carries the id of its later match in
  // restic's output.
  const uint64_t sizes[] = {5, 14, 16};
  const uint64_t counts[] = {2, 2, 1};
  // Versions run oldest first while ids run newest first. Snapshots 4 and 3 hold the 5-byte
  // version, 2 and 1 the 14-byte one and 0 the 16-byte one, so the id a pair carries is that of
  // its older snapshot.
  const std::string carried[] = {ids[4], ids[2], ids[0]};
  const char* times[] = {"2024-01-01_10-00-00", "2024-01-03_10-00-00", "2024-01-05_10-00-00"};
  for (size_t i = 0; i < 3; ++i) {
    const Version& version = list.versions[i];
    EXPECT_EQ(version.size, sizes[i]);
    EXPECT_EQ(version.snapshot_count, counts[i]);
    EXPECT_EQ(version.snapshot_id, carried[i]);
    EXPECT_STREQ(version.type, "file");
    EXPECT_EQ(std::string(version.name), std::string(times[i]) + " (" + carried[i].substr(0, 8) + ") report.txt");
  }
  ASSERT_EQ(list.snapshots.size(), 5u);
  // Index into versions for each snapshot, in restic's order: the newest snapshot points to
  // version 2, the last one in the list.
  const uint64_t holds[] = {2, 1, 1, 0, 0};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(list.snapshots[i].id, ids[i]);
    EXPECT_EQ(list.snapshots[i].version, holds[i]);
  }
}

// The current snapshot is compared by its full id: the first eight characters of an id that is in
// the answer are not enough. Null skips the check. An empty array is a well-formed answer without
// matches, so it gives nothing_found and not malformed.
TEST(ParseFindOutput, TheCurrentSnapshotMustHoldTheFile) {
  const std::string output = read_fixture("find_report.json");
  VersionList list;
  EXPECT_EQ(parse_find_output(output, kReport, nullptr, nullptr, &list), FindParse::ok);
  EXPECT_EQ(parse_find_output(output, kReport, id('e').c_str(), nullptr, &list), FindParse::nothing_found);
  EXPECT_EQ(parse_find_output(output, kReport, snapshot_ids(output)[2].substr(0, 8).c_str(), nullptr, &list),
            FindParse::nothing_found);
  EXPECT_EQ(parse_find_output(output, "/C/Users/me/other.txt", nullptr, nullptr, &list), FindParse::nothing_found);
  EXPECT_EQ(parse_find_output("[]", kReport, nullptr, nullptr, &list), FindParse::nothing_found);
}

// A format with a colon or a final dot is replaced by the default format and does not fail the
// parse. With YYYY the time part of the name is just 2024.
TEST(ParseFindOutput, UsesTheTimeFormatWhenValid) {
  const std::string output = read_fixture("find_report.json");
  const std::string oldest = snapshot_ids(output)[4].substr(0, 8);
  struct Case {
    const char* format;
    std::string first_name;
  };
  for (const Case& c : {Case{"YYYY", "2024 (" + oldest + ") report.txt"},
                        Case{"hh:mm", "2024-01-01_10-00-00 (" + oldest + ") report.txt"},
                        Case{"YYYY.", "2024-01-01_10-00-00 (" + oldest + ") report.txt"}}) {
    VersionList list;
    ASSERT_EQ(parse_find_output(output, kReport, nullptr, c.format, &list), FindParse::ok);
    EXPECT_EQ(list.versions[0].name, c.first_name) << c.format;
  }
}

TEST(ParseFindOutput, FindsAFileWithGlobCharactersInItsName) {
  const char* path = "/C/Users/me/Documents/[a]*.txt";
  char pattern[kFindPatternCapacity];
  // The recorded answer was made by restic with exactly this pattern.
  ASSERT_GT(make_find_pattern(path, pattern, sizeof pattern), 0u);
  // A bracket set of one character matches that character literally, so [ becomes [[] and *
  // becomes [*]. The ] needs no escape when no set is open.
  EXPECT_STREQ(pattern, "/C/Users/me/Documents/[[]a][*].txt");
  VersionList list;
  // The parser gets the plain path and not the pattern, because matches are compared with the real
  // file path.
  ASSERT_EQ(parse_find_output(read_fixture("find_glob.json"), path, nullptr, nullptr, &list), FindParse::ok);
  ASSERT_EQ(list.versions.size(), 1u);
  EXPECT_EQ(list.versions[0].snapshot_count, 5u);
  // The time at the start, such as 2024-01-01_10-00-00, takes 19 characters; the comparison begins
  // behind it.
  EXPECT_EQ(std::string(list.versions[0].name).substr(19), " (" + std::string(list.versions[0].snapshot_id, 8) + ") [a]*.txt");
}

// One bad element spoils the whole answer, even when a good one stands before it, and no versions
// are left behind. A caller therefore does not see a partial list.
TEST(ParseFindOutput, RefusesMalformedAnswers) {
  const std::string good = element(id('a'), "/f", "\"2024-01-01T00:00:00Z\"", "1");
  // Ids of 3, 7 and 65 characters and ids in upper case are refused, as are a missing or numeric
  // snapshot, matches given as an object, and an array that is not closed.
  for (const std::string& output :
       {std::string(""), std::string("not json"), std::string("{}"), std::string("null"), std::string("[1]"),
        answer({good, "{\"matches\":[]}"}), answer({good, element("abc", "/f", "\"2024-01-01T00:00:00Z\"", "1")}),
        answer({element(std::string(7, 'a'), "/f", "\"2024-01-01T00:00:00Z\"", "1")}),
        answer({element(std::string(65, 'a'), "/f", "\"2024-01-01T00:00:00Z\"", "1")}),
        answer({element(std::string(64, 'A'), "/f", "\"2024-01-01T00:00:00Z\"", "1")}),
        answer({"{\"matches\":{},\"snapshot\":\"" + id('a') + "\"}"}),
        answer({"{\"matches\":[],\"snapshot\":7}"}), std::string("[") + good}) {
    VersionList list;
    EXPECT_EQ(parse_find_output(output, "/f", nullptr, nullptr, &list), FindParse::malformed) << output;
    EXPECT_TRUE(list.versions.empty());
  }
  VersionList list;
  // The path must start with a slash and end in a name, so an empty path, a relative one, the root
  // and a trailing slash are refused even with a good answer.
  for (const char* path : {"", "f", "/", "/f/"}) {
    EXPECT_EQ(parse_find_output(answer({good}), path, nullptr, nullptr, &list), FindParse::malformed) << path;
  }
  EXPECT_EQ(parse_find_output(answer({good}), "/f", nullptr, nullptr, nullptr), FindParse::malformed);
}

TEST(ParseFindOutput, IgnoresMatchesThatAreNotFileVersions) {
  const std::string time = "\"2024-01-01T00:00:00Z\"";
  // In order: a folder, no mtime, an mtime that is not a time, no type, a type of 16 bytes,
  // another path, and a type that is not a string. Such elements are skipped and do not make the
  // answer malformed.
  const std::vector<std::string> unusable{
      element(id('1'), "/f", time, "1", "\"dir\""),          element(id('2'), "/f", "", "1"),
      element(id('3'), "/f", "\"yesterday\"", "1"),          element(id('4'), "/f", time, "1", ""),
      element(id('5'), "/f", time, "1", "\"sixteen-bytes-xx\""), element(id('6'), "/g", time, "1"),
      element(id('7'), "/f", time, "1", "7")};
  VersionList list;
  EXPECT_EQ(parse_find_output(answer(unusable), "/f", nullptr, nullptr, &list), FindParse::nothing_found);

  std::vector<std::string> mixed = unusable;
  // A type of 15 bytes still fits, and a negative size counts as 0; neither makes the match
  // unusable.
  mixed.push_back(element(id('8'), "/f", time, "-1", "\"fifteen-bytes-x\""));
  ASSERT_EQ(parse_find_output(answer(mixed), "/f", nullptr, nullptr, &list), FindParse::ok);
  ASSERT_EQ(list.versions.size(), 1u);
  EXPECT_EQ(list.versions[0].size, 0u);
  EXPECT_STREQ(list.versions[0].type, "fifteen-bytes-x");
  // Skipped elements leave no snapshot entry either, so just the entry of id 8 remains.
  ASSERT_EQ(list.snapshots.size(), 1u);
  EXPECT_EQ(list.snapshots[0].id, id('8'));
}

TEST(ParseFindOutput, TakesTheFirstMatchOfThePathInAnElement) {
  const std::string output =
      "[{\"matches\":[{\"path\":\"/other\",\"type\":\"file\",\"mtime\":\"2024-01-01T00:00:00Z\",\"size\":1},"
      "{\"path\":\"/f\",\"type\":\"file\",\"mtime\":\"2024-01-02T00:00:00Z\",\"size\":2},"
      "{\"path\":\"/f\",\"type\":\"file\",\"mtime\":\"2024-01-03T00:00:00Z\",\"size\":3}],"
      "\"snapshot\":\"" + id('a') + "\"}]";
  VersionList list;
  ASSERT_EQ(parse_find_output(output, "/f", nullptr, nullptr, &list), FindParse::ok);
  ASSERT_EQ(list.versions.size(), 1u);
  // A snapshot counts once for the file: /other is passed over, the first /f with size 2 is taken
  // and the second with size 3 is dropped.
  EXPECT_EQ(list.versions[0].size, 2u);
}

TEST(ParseFindOutput, SortsAndMergesByTimeSizeAndType) {
  // Same instant written in two zones merges; size and type keep versions apart.
  const std::vector<std::string> elements{
      element(id('1'), "/f", "\"2024-01-02T00:00:00Z\"", "9"),
      element(id('2'), "/f", "\"2024-01-02T01:00:00+01:00\"", "9"),
      element(id('3'), "/f", "\"2024-01-02T00:00:00Z\"", "3"),
      element(id('4'), "/f", "\"2024-01-02T00:00:00Z\"", "3", "\"symlink\""),
      element(id('5'), "/f", "\"2024-01-01T00:00:00.5Z\"", "9"),
      element(id('6'), "/f", "\"2024-01-01T00:00:00.25Z\"", "9")};
  VersionList list;
  ASSERT_EQ(parse_find_output(answer(elements), "/f", nullptr, nullptr, &list), FindParse::ok);
  struct Expected {
    char last_id;
    uint64_t size;
    const char* type;
    uint64_t count;
  };
  // Order is time, then size, then type. The .25 second comes before the .5, so fractions take
  // part in the comparison. On January 2 size 3 precedes size 9, and file precedes symlink.
  // 01:00+01:00 is the instant 00:00Z, so ids 1 and 2 merge and carry id 2, the later in the
  // answer.
  const Expected expected[] = {{'6', 9, "file", 1}, {'5', 9, "file", 1}, {'3', 3, "file", 1},
                               {'4', 3, "symlink", 1}, {'2', 9, "file", 2}};
  ASSERT_EQ(list.versions.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(list.versions[i].snapshot_id, id(expected[i].last_id)) << i;
    EXPECT_EQ(list.versions[i].size, expected[i].size) << i;
    EXPECT_STREQ(list.versions[i].type, expected[i].type) << i;
    EXPECT_EQ(list.versions[i].snapshot_count, expected[i].count) << i;
  }
}

TEST(ParseFindOutput, NumbersEntriesWithTheSameTimeAndShortId) {
  // Three versions within one second whose last snapshots share the first
  // eight id characters, and one of another snapshot in the same second.
  const std::string a = "abcdef01" + std::string(56, '1');
  const std::string b = "abcdef01" + std::string(56, '2');
  const std::string c = "abcdef01" + std::string(56, '3');
  const std::string other = id('9');
  const std::vector<std::string> elements{element(a, "/d/f.txt", "\"2024-03-01T14:05:09.1Z\"", "1"),
                                          element(b, "/d/f.txt", "\"2024-03-01T14:05:09.2Z\"", "1"),
                                          element(other, "/d/f.txt", "\"2024-03-01T14:05:09.3Z\"", "1"),
                                          element(c, "/d/f.txt", "\"2024-03-01T14:05:09.4Z\"", "1")};
  VersionList list;
  ASSERT_EQ(parse_find_output(answer(elements), "/d/f.txt", nullptr, nullptr, &list), FindParse::ok);
  // Names are counted per pair of second and short id, and the number follows the time. a takes
  // the plain name, b gets -1, and c gets -2 although another id stands between them. That other
  // entry keeps its plain time, since its id already makes the name distinct.
  EXPECT_EQ(names_of(list), (std::vector<std::string>{"2024-03-01_14-05-09 (abcdef01) f.txt",
                                                      "2024-03-01_14-05-09-1 (abcdef01) f.txt",
                                                      "2024-03-01_14-05-09 (99999999) f.txt",
                                                      "2024-03-01_14-05-09-2 (abcdef01) f.txt"}));
}

TEST(ParseFindOutput, KeepsEntryNamesWithin255Units) {
  struct Case {
    const char* what;
    std::string file_name;
    size_t units;
    std::string name_end;  // what the cut name ends with
  };
  std::string emoji;
  for (int i = 0; i < 150; ++i) emoji += "\xF0\x9F\x98\x80";
  // 19 units of time, a space, 10 units of id in brackets and a space; this leaves 255 - 31 = 224
  // units for the file name.
  const std::string prefix = "2024-01-01_00-00-00 (aaaaaaaa) ";  // 31 units
  // With 224 units to fill, the letter a and 111 pairs use 223, and half a pair is not kept: 254
  // in all. The 222 letters and " . " are cut to letters, a space and a dot, and the last two are
  // removed: 253. Of 300 dots nothing stays, and the space before them goes too: 30.
  for (const Case& c :
       {Case{"300 ASCII units", std::string(300, 'x'), 255, "xx"},
        Case{"surrogate pairs cut whole", "a" + emoji, 254, "\xF0\x9F\x98\x80"},
        Case{"dots and spaces at the cut removed", std::string(222, 'x') + " . " + std::string(80, 'y'), 253, "xx"},
        Case{"nothing left of the name", std::string(300, '.'), 30, "(aaaaaaaa)"},
        Case{"fits as it is", std::string(224, 'x'), 255, "xx"}}) {
    const std::string path = "/d/" + c.file_name;
    VersionList list;
    ASSERT_EQ(parse_find_output(answer({element(id('a'), path, "\"2024-01-01T00:00:00Z\"", "1")}), path, nullptr,
                                nullptr, &list),
              FindParse::ok)
        << c.what;
    const std::string name = list.versions[0].name;
    // The limit counts UTF-16 units, so the UTF-8 name is converted before its length is compared.
    std::optional<std::u16string> wide = to_utf16(name);
    ASSERT_TRUE(wide.has_value()) << c.what;
    EXPECT_EQ(wide->size(), c.units) << c.what;
    // Compares 30 characters and not 31, because the final space of the prefix is gone when no
    // file name is left.
    EXPECT_EQ(name.substr(0, 30), prefix.substr(0, 30)) << c.what;
    EXPECT_EQ(name.substr(name.size() - c.name_end.size()), c.name_end) << c.what;
  }
}

// ---- search pattern, cache key, status ----

struct PatternCase {
  std::string path;
  std::string pattern;
};

// The test below runs once per PatternCase, so a failing path is reported by itself.
class FindPattern : public testing::TestWithParam<PatternCase> {};

TEST_P(FindPattern, EscapesGlobCharacters) {
  char out[kFindPatternCapacity];
  // The returned length leaves out the terminating null; 0 is the sign of failure.
  EXPECT_EQ(make_find_pattern(GetParam().path, out, sizeof out), GetParam().pattern.size());
  EXPECT_EQ(std::string(out), GetParam().pattern);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FindPattern,
    testing::Values(PatternCase{"/C/Users/me/report.txt", "/C/Users/me/report.txt"},
                    PatternCase{"/C/[a]*.txt", "/C/[[]a][*].txt"}, PatternCase{"/a?b/c**", "/a[?]b/c[*][*]"},
                    PatternCase{"/\\\\server\\share\\x.txt", "/*/*/server\\share\\x.txt"},
                    PatternCase{"/\\x\\\\y", "/\\x\\\\y"}, PatternCase{"/C/\\\\x", "/C/\\\\x"},
                    PatternCase{std::string("/") + std::string(3071, '['), "/" + [] {
                      std::string s;
                      for (int i = 0; i < 3071; ++i) s += "[[]";
                      return s;
                    }()}));

TEST(FindPattern, FailsWhenItDoesNotFit) {
  char out[16];
  // /a[*] takes 5 characters and the null, so 6 bytes are just enough. With 5 the buffer holds an
  // empty string and not a cut pattern, which would search for something else. With size 0 there
  // is no room even for the null.
  EXPECT_EQ(make_find_pattern("/a*", out, 6), 5u);
  EXPECT_STREQ(out, "/a[*]");
  EXPECT_EQ(make_find_pattern("/a*", out, 5), 0u);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(make_find_pattern("/a", out, 0), 0u);
}

// The length counts bytes, so a host with one two-byte letter among its four gives 5. It tells
// where the host ends, so a host that holds a line break cannot share a key with another pair of
// host and path.
TEST(VersionCacheKey, IsByteLengthHostAndPath) {
  EXPECT_EQ(version_cache_key("fixturehost", "/C/x.txt"), "11:fixturehost\n/C/x.txt");
  EXPECT_EQ(version_cache_key("h\xC3\xB6st", "/x"), "5:h\xC3\xB6st\n/x");
  EXPECT_EQ(version_cache_key("", "/x"), "0:\n/x");
}

TEST(FindParseStatus, MapsToResticStatus) {
  EXPECT_EQ(find_parse_status(FindParse::ok), ResticStatus::ok);
  EXPECT_EQ(find_parse_status(FindParse::malformed), ResticStatus::unexpected_output);
  EXPECT_EQ(find_parse_status(FindParse::out_of_memory), ResticStatus::out_of_memory);
  EXPECT_EQ(find_parse_status(FindParse::nothing_found), ResticStatus::path_not_found);
}

// ---- version text ----

bool fake_times(void* context, const char* snapshot_id, Timestamp* time) {
  // The context is a map from full snapshot id to time text. An id it does not hold returns false,
  // and the version text then shows that snapshot without a time.
  auto* known = static_cast<std::map<std::string, std::string>*>(context);
  auto found = known->find(snapshot_id);
  return found != known->end() && parse_timestamp(found->second.c_str(), time);
}

TEST(VersionText, ListsTheSnapshotsThatHoldTheVersion) {
  const std::string output = read_fixture("find_report.json");
  const std::vector<std::string> ids = snapshot_ids(output);
  VersionList list;
  ASSERT_EQ(parse_find_output(output, kReport, nullptr, nullptr, &list), FindParse::ok);
  // One of the two snapshots has a known time, so both line forms appear in one text: the short id
  // with a time, kept in its own zone +0100, and the short id alone.
  std::map<std::string, std::string> known{{ids[3], "2024-01-02T11:00:00+01:00"}};
  std::string text;
  ASSERT_TRUE(build_version_text(list, 0, "report.txt", fake_times, &known, &text));
  EXPECT_EQ(text, "Version of report.txt\nModified: 2024-01-01 10:00:00 +0000\nSize: 5 B\nType: file\n"
                  "In 2 snapshots:\n    " + ids[3].substr(0, 8) + "  2024-01-02 11:00:00 +0100\n    " +
                  ids[4].substr(0, 8) + "\n");
  // A null callback leaves the times out, and a single snapshot takes the singular wording.
  ASSERT_TRUE(build_version_text(list, 2, "report.txt", nullptr, nullptr, &text));
  EXPECT_EQ(text, "Version of report.txt\nModified: 2024-01-05 10:00:00 +0000\nSize: 16 B\nType: file\n"
                  "In 1 snapshot:\n    " + ids[0].substr(0, 8) + "\n");
  // The list has three versions, so index 3 is the first past the end.
  EXPECT_FALSE(build_version_text(list, 3, "report.txt", nullptr, nullptr, &text));
}

TEST(VersionText, ShowsTwentyFiveSnapshotsAndCountsTheOthers) {
  std::vector<std::string> elements;
  // The 30 elements share path, time, size and type, so they merge into one version. They differ
  // in the id, whose first eight digits count up in hex. 5368709120 is 5 * 2^30, shown as 5.000
  // GiB.
  for (int i = 0; i < 30; ++i) {
    // Eight hex digits, 56 zeros and the null.
    char snapshot[65];
    std::snprintf(snapshot, sizeof snapshot, "%08x%056d", i, 0);
    elements.push_back(element(snapshot, "/big.iso", "\"2024-01-01T00:00:00Z\"", "5368709120"));
  }
  VersionList list;
  ASSERT_EQ(parse_find_output(answer(elements), "/big.iso", nullptr, nullptr, &list), FindParse::ok);
  std::string text;
  ASSERT_TRUE(build_version_text(list, 0, "big.iso", nullptr, nullptr, &text));
  EXPECT_NE(text.find("Size: 5.000 GiB\nType: file\nIn 30 snapshots:\n    00000000\n    00000001\n"), std::string::npos);
  // The 25 shown run from 00000000 to 00000018, which is 24 in hex; 00000019 is the first of the
  // five that are just counted.
  EXPECT_NE(text.find("    00000018\n    ... and 5 older\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("00000019"), std::string::npos);
}

}  // namespace
