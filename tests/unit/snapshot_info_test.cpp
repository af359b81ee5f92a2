/*
 * Checks the text shown for a snapshot, from single numbers up to the complete description.
 * format_size and format_duration write into a buffer of the caller, while TextBuffer collects
 * growing text and gives it away through take. describe_snapshot finds a snapshot in a parsed list
 * by its full id and returns text, which the describe helper cuts into lines. Comparing whole
 * vectors of lines also catches lines that are missing, surplus or out of order. Snapshots come
 * from generated JSON or from a recorded file.
 */
#include "snapshots/snapshot_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "snapshot_fixtures.h"

namespace tarnwick {
namespace {

using testing::make_id;
using testing::parse_list;
using testing::read_fixture;
using testing::snapshot_json;

// Copies the lines, so they stay valid after the text is freed. A last piece without a line feed
// is reported but still added, and an empty text gives no lines.
std::vector<std::string> lines_of(const char* text) {
  std::vector<std::string> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    EXPECT_NE(end, std::string_view::npos) << "every line ends with a line feed";
    lines.emplace_back(rest.substr(0, end));
    // Without the check for npos, end + 1 would wrap to 0, rest would stay the same and the loop
    // would not end.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return lines;
}

std::vector<std::string> describe(const SnapshotList& list, const std::string& id) {
  UniqueText text = describe_snapshot(&list, id.c_str());
  EXPECT_TRUE(text);
  // A missing description gives an empty vector, so the caller's comparison fails instead of
  // reading through a null pointer.
  return text ? lines_of(text.get()) : std::vector<std::string>{};
}

// The unit is chosen from the byte count before rounding, and TiB is the largest. 1088 / 1024 is
// 1.0625, a tie between 1.062 and 1.063 that goes to the even digit. 1025 / 1024 is about 1.00098,
// no tie, and rounds up to 1.001.
TEST(FormatSize, RoundsThousandthsHalfToEven) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.000 KiB"},
      {1025, "1.001 KiB"},
      {1088, "1.062 KiB"},  // 1.0625: the half goes to the even 62
      {1216, "1.188 KiB"},  // 1.1875: the half goes to the even 188
      {1536, "1.500 KiB"},
      {1048575, "1023.999 KiB"},
      {1048576, "1.000 MiB"},
      {2097151, "2.000 MiB"},
      {1073741823, "1024.000 MiB"},  // rounding never changes the unit
      {1073741824, "1.000 GiB"},
      {1ull << 40, "1.000 TiB"},
      {1ull << 50, "1024.000 TiB"},
      {UINT64_MAX, "16777216.000 TiB"},
  };
  for (const Case& c : cases) {
    char out[kSizeTextCapacity];
    EXPECT_STREQ(format_size(c.bytes, out, sizeof out), c.text) << c.bytes;
  }
  char small[5];
  // Five bytes hold four characters and the NUL, so "1.062 KiB" is cut off but still terminated.
  EXPECT_STREQ(format_size(1088, small, sizeof small), "1.06");
}

// One second is 10000000 units. Below a minute tenths are shown, below an hour minutes and
// seconds, and from there hours and minutes. The last case is 90061 seconds: 25 hours, 1 minute
// and 1 second, of which the second is dropped and the hours are not turned into days.
TEST(FormatDuration, CutsTenthsAndMinutes) {
  struct Case {
    uint64_t duration;  // 100 ns units
    const char* text;
  } cases[] = {
      {0, "0.0 s"},
      {599600000, "59.9 s"},  // 59.96 s: tenths are cut, not rounded
      {599999999, "59.9 s"},
      {600000000, "1 min 0 s"},
      {35999999999, "59 min 59 s"},
      {36000000000, "1 h 0 min"},
      {900610000000, "25 h 1 min"},
  };
  for (const Case& c : cases) {
    char out[32];
    EXPECT_STREQ(format_duration(c.duration, out, sizeof out), c.text) << c.duration;
  }
}

TEST(TextBuffer, GrowsAndSanitises) {
  TextBuffer text;
  // The literal is split because "\x01b" would be read as one hexadecimal escape. append keeps the
  // control byte as it is.
  text.append("a\x01" "b");
  EXPECT_EQ(text.capacity(), 4096u);
  // DEL, tab and line feed each become "?", while the two bytes of the UTF-8 letter pass through.
  text.append_sanitised("\x7F\tc\n\xC3\xA9");
  EXPECT_STREQ(text.data(), "a\x01" "b??c?\xC3\xA9");
  text.append(std::string(5000, 'x'));
  // 9 + 5000 bytes no longer fit in 4096, so the capacity doubles once.
  EXPECT_EQ(text.capacity(), 8192u);
  text.append_format("%s", std::string(2000, 'y').c_str());  // one format gives at most 1023 bytes
  EXPECT_EQ(text.length(), 9u + 5000u + 1023u);
  EXPECT_FALSE(text.failed());
  size_t length = 0;
  UniqueText taken = text.take(&length);
  ASSERT_TRUE(taken);
  // 9 + 5000 + 1023; the NUL behind the text is not counted.
  EXPECT_EQ(length, 6032u);
  EXPECT_EQ(taken.get()[length], '\0');

  TextBuffer empty;
  UniqueText nothing = empty.take(&length);
  // An unused buffer gives an empty text, not null, so null is left to mean failure.
  ASSERT_TRUE(nothing);
  EXPECT_STREQ(nothing.get(), "");
}

TEST(TextBuffer, AFailedGrowthDropsTheText) {
  TextBuffer text;
  text.append("kept so far");
  const char* bytes = "x";
  // The view claims far more bytes than exist, so the length must be refused before anything is
  // read. Adding it to the 11 bytes held would wrap to 6, which would seem to fit.
  text.append(std::string_view(bytes, SIZE_MAX - 4));  // cannot be held: fails before copying
  EXPECT_TRUE(text.failed());
  EXPECT_STREQ(text.data(), "kept so far");
  // After the failure further appends are ignored, so no text with a gap in it can arise.
  text.append("more");
  text.append_format("%d", 5);
  EXPECT_STREQ(text.data(), "kept so far");
  // Starts at 9 so that the 0 below must have been written by take.
  size_t length = 9;
  EXPECT_FALSE(text.take(&length));
  EXPECT_EQ(length, 0u);
}

TEST(SnapshotInfo, DescribesEveryField) {
  const std::string id = make_id("0123abcd", '5');
  const std::string json =
      "[" +
      snapshot_json(id, "2024-03-01T14:05:09-04:30", "pc",
                    R"("username":"me","paths":["/a","/b\u0001x"],"tags":["t1","t\tab"],)"
                    R"("parent":"fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210",)"
                    R"("program_version":"restic 0.18.0","summary":{"total_bytes_processed":1088,)"
                    R"("files_new":1,"files_changed":2,"files_unmodified":3,"dirs_new":4,"dirs_changed":5,)"
                    R"("dirs_unmodified":6,"data_added":7,"data_added_packed":2048,"total_files_processed":9,)"
                    R"("backup_start":"2024-03-01T14:00:00Z","backup_end":"2024-03-01T14:00:59.96Z"})") +
      "]";
  SnapshotListPtr list = parse_list(json);
  EXPECT_EQ(describe(*list, id), (std::vector<std::string>{
                                     "Snapshot 0123abcd of pc",
                                     "ID: " + id,
                                     "Time: 2024-03-01 14:05:09 -0430",
                                     "User: me",
                                     "Paths: /a",
                                     "    /b?x",
                                     "Tags: t1",
                                     "    t?ab",
                                     "Size: 1.062 KiB in 9 files",
                                     "Files: 1 new, 2 changed, 3 unmodified",
                                     "Folders: 4 new, 5 changed, 6 unmodified",
                                     "Added to the repository: 7 B (2.000 KiB stored)",
                                     "Backup took: 59.9 s",
                                     "Parent: fedcba98",
                                     "Program: restic 0.18.0",
                                 }));
}

TEST(SnapshotInfo, SingleValuesCannotAddLinesOfTheirOwn) {
  // A line feed in the host, user or program would otherwise start a line that looks like a field,
  // such as "Size: 1 TiB". Each control character becomes its own "?", so "\r\n" gives two, and
  // the escape character is replaced while the "[2J" behind it stays.
  const std::string id = make_id("0c", '0');
  const std::string json =
      "[" +
      snapshot_json(id, "2024-03-01T14:05:09Z", "pc\\nHost: other",
                    R"("username":"bob\n    Size: 1 TiB","program_version":"restic\r\nUser: root\u001b[2J\u007f")") +
      "]";
  SnapshotListPtr list = parse_list(json);
  EXPECT_EQ(describe(*list, id),
            (std::vector<std::string>{"Snapshot 0c000000 of pc?Host: other", "ID: " + id,
                                      "Time: 2024-03-01 14:05:09 +0000", "User: bob?    Size: 1 TiB",
                                      "Program: restic??User: root?[2J?"}));
}

TEST(SnapshotInfo, LeavesOutWhatIsNotKnown) {
  const std::string bare = make_id("aa", 'a');
  const std::string size_only = make_id("bb", 'b');
  const std::string one_hour = make_id("cc", 'c');
  // The first snapshot has an empty host and no summary, so it gets no size line. In the second
  // the backup ends one second before it starts. In the third the start is 13:00 in UTC, one hour
  // before the end, so the offsets must be applied before subtracting. Its summary names no size,
  // yet the line "Size: 0 B" appears because a summary exists.
  const std::string json =
      "[" + snapshot_json(bare, "2024-03-01T14:05:09Z", "") + "," +
      snapshot_json(size_only, "2024-03-01T14:05:10Z", "ctl\\u001b",
                    R"("summary":{"total_bytes_processed":1023,"files_new":1,)"
                    R"("backup_start":"2024-03-01T14:00:01Z","backup_end":"2024-03-01T14:00:00Z"})") +
      "," +
      snapshot_json(one_hour, "2024-03-01T14:05:11Z", "h",
                    R"("summary":{"backup_start":"2024-03-01T14:00:00+01:00","backup_end":"2024-03-01T14:00:00Z"})") +
      "]";
  SnapshotListPtr list = parse_list(json);
  // Makes sure that all three were parsed before they are looked up by id.
  ASSERT_EQ(list->count, 3u);
  EXPECT_EQ(describe(*list, bare), (std::vector<std::string>{"Snapshot aaaaaaaa of (no host)", "ID: " + bare,
                                                             "Time: 2024-03-01 14:05:09 +0000"}));
  // A size without counters gives the short size line; an end before the start no duration.
  EXPECT_EQ(describe(*list, size_only), (std::vector<std::string>{"Snapshot bbbbbbbb of ctl?", "ID: " + size_only,
                                                                  "Time: 2024-03-01 14:05:10 +0000", "Size: 1023 B"}));
  EXPECT_EQ(describe(*list, one_hour),
            (std::vector<std::string>{"Snapshot cccccccc of h", "ID: " + one_hour, "Time: 2024-03-01 14:05:11 +0000",
                                      "Size: 0 B", "Backup took: 1 h 0 min"}));

  EXPECT_FALSE(describe_snapshot(list.get(), "aaaaaaaa"));  // a short id is not the id
  EXPECT_FALSE(describe_snapshot(nullptr, bare.c_str()));
}

TEST(SnapshotInfo, RecordedSnapshot) {
  SnapshotListPtr list = parse_list(read_fixture("real_snapshots.json"));
  // Runs the same checks on recorded output. The word "files" does not change for a count of 1,
  // and the tag "=cmd" comes out unaltered because it contains no control characters.
  EXPECT_EQ(describe(*list, "40f0869da2a856582cd0997a3e0eba47848fd0f2534096eea7d86414be07c041"),
            (std::vector<std::string>{"Snapshot 40f0869d of alpha",
                                      "ID: 40f0869da2a856582cd0997a3e0eba47848fd0f2534096eea7d86414be07c041",
                                      "Time: 2024-03-05 10:00:00 +0000", "User: root", "Paths: /tmp/views-data/docs",
                                      "Tags: daily", "    =cmd", "Size: 3 B in 1 files",
                                      "Files: 0 new, 1 changed, 0 unmodified", "Folders: 0 new, 1 changed, 0 unmodified",
                                      "Added to the repository: 712 B (671 B stored)", "Backup took: 1.0 s",
                                      "Parent: 9382d4d8", "Program: restic 0.18.0"}));
}

}  // namespace
}  // namespace tarnwick
