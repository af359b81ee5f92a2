/*
 * Checks how a JSON array of restic snapshots becomes a SnapshotList: which input fails outright,
 * which elements are dropped, how members are read and in what order the result stands. Text comes
 * from a recorded fixture or is built with make_id and snapshot_json, then goes through
 * parse_list. The tests of outright failure call parse_snapshot_list themselves, because they need
 * its status and output pointer. Lookups, the stored JSON and the view tree are then read from the
 * same list while its SnapshotListPtr is in scope. The tests share no state and can run in any
 * order.
 */
#include "snapshots/snapshot_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "snapshot_fixtures.h"
#include "snapshots/views.h"

namespace tarnwick {
namespace {

using testing::make_id;
using testing::parse_list;
using testing::read_fixture;
using testing::snapshot_json;

// Names snapshots in list order by the first eight characters of their ids. It copies eight
// characters without looking for a terminator, so it relies on the parser leaving out shorter ids.
std::vector<std::string> short_ids(const SnapshotList& list) {
  std::vector<std::string> ids;
  for (const SnapshotPtr& s : list.snapshots) ids.emplace_back(s->id, 8);
  return ids;
}

TEST(SnapshotList, ReadsRecordedResticOutput) {
  std::string output = read_fixture("real_snapshots.json");
  ASSERT_FALSE(output.empty());
  SnapshotListPtr list = parse_list(output);
  ASSERT_TRUE(list);

  // restic prints the two snapshots of 2024-03-03T09:30:00Z (one written as
  // 15:00+05:30) in the other order: equal instants go by id.
  EXPECT_EQ(short_ids(*list), (std::vector<std::string>{"4c910f19", "9382d4d8", "42c412b8", "2367f79d", "ab9729af",
                                                         "40f0869d", "13f20c05"}));
  EXPECT_EQ(snapshot_list_count(list.get()), 7u);
  // This compares addresses, not text: ids[i] must view the id stored in snapshots[i], so both
  // arrays have to stay in the same order.
  for (size_t i = 0; i < list->count; ++i) EXPECT_EQ(list->ids[i].data(), list->snapshots[i]->id);

  size_t length = 0;
  const char* json = snapshot_list_json(list.get(), &length);
  EXPECT_EQ(std::string(json, length), output);  // byte for byte, with the trailing line feed
  // The terminator lies just past the reported length, so the text can also be used as a C string.
  EXPECT_EQ(json[length], '\0');
  EXPECT_EQ(output.back(), '\n');
  // Parsing alone leaves the read time at 0.
  EXPECT_EQ(snapshot_list_read_time(list.get()), 0u);
  EXPECT_NE(snapshot_list_tree(list.get()), nullptr);

  const Snapshot& s = *find_snapshot(list.get(), "40f0869da2a856582cd0997a3e0eba47848fd0f2534096eea7d86414be07c041");
  EXPECT_STREQ(s.hostname, "alpha");
  EXPECT_STREQ(s.paths, "/tmp/views-data/docs");
  // Tags are joined with a line feed and kept as restic wrote them. The leading = stays here; the
  // apostrophe is put in only when a CSV field is written.
  EXPECT_STREQ(s.tags, "daily\n=cmd");
  EXPECT_STREQ(s.username, "root");
  EXPECT_STREQ(s.program_version, "restic 0.18.0");
  EXPECT_STREQ(s.parent, "9382d4d8eeec5e0d0fe6d27bf9c3070bde2384f69dcfb2b2271a87f00c02d116");
  EXPECT_TRUE(s.has_summary);
  EXPECT_EQ(s.total_bytes_processed, 3u);
  EXPECT_TRUE(s.has_counters);
  EXPECT_EQ((std::vector<uint64_t>{s.files_new, s.files_changed, s.files_unmodified, s.dirs_new, s.dirs_changed,
                                   s.dirs_unmodified, s.data_added, s.data_added_packed, s.total_files_processed}),
            (std::vector<uint64_t>{0, 1, 0, 0, 1, 0, 712, 671, 1}));
  EXPECT_TRUE(s.has_backup_times);
  EXPECT_EQ(s.backup_end.utc_filetime - s.backup_start.utc_filetime, 10855709u);  // 1.0855709 s

  const Snapshot& beta = *find_snapshot(list.get(), "42c412b88a21751530bf5ece4bdb1f31b06b160c45f88ede919ee857149e1ff7");
  // The literal is split before "code" because a hex escape takes in each hex digit that follows,
  // and c is one.
  EXPECT_STREQ(beta.paths, "/tmp/views-data/with space\n/tmp/views-data/\xC3\x9Cn\xC3\xAF" "code");
  EXPECT_STREQ(beta.parent, "");
  EXPECT_STREQ(find_snapshot_hostname(list.get(), "ab9729afdf2866e2a85b75759415697b60a78432feac25fddfcf5d534d3b6cf4"),
               "beta");
}

// A JSON null counts as an empty list, just like []. The stored text stays exactly as given,
// blanks included, and the tree root still has its four children when there are no snapshots to
// show.
TEST(SnapshotList, EmptyArrayAndNullGiveEmptyLists) {
  for (std::string output : {read_fixture("real_empty.json"), std::string(" null "), std::string("[]")}) {
    SnapshotListPtr list = parse_list(output);
    ASSERT_TRUE(list) << output;
    EXPECT_EQ(list->count, 0u);
    EXPECT_EQ(list->json_text, output);
    ASSERT_TRUE(list->tree);
    EXPECT_EQ(list->tree->root()->child_count, 4u);
  }
}

TEST(SnapshotList, RejectsOutputThatIsNotAnArrayOrNull) {
  const char* cases[] = {"", "   ", "{}", "\"text\"", "12", "[", "[] []", "[{]", "Fatal: wrong password\n"};
  for (const char* output : cases) {
    // The pointer starts as a non-null dummy, so the null check below passes only if a failed
    // parse clears it.
    SnapshotList* list = reinterpret_cast<SnapshotList*>(1);
    EXPECT_EQ(parse_snapshot_list(output, std::strlen(output), nullptr, &list), SnapshotParse::malformed) << output;
    EXPECT_EQ(list, nullptr);
  }
  SnapshotList* list = nullptr;
  EXPECT_EQ(parse_snapshot_list(nullptr, 0, nullptr, &list), SnapshotParse::malformed);
  // The text is valid here; the call fails because there is nowhere to put the list.
  EXPECT_EQ(parse_snapshot_list("[]", 2, nullptr, nullptr), SnapshotParse::malformed);
}

// Both texts would be malformed on their own, so getting invalid_time_format shows that the format
// is judged first. A null format, as passed in the tests above, is accepted.
TEST(SnapshotList, ChecksTheTimeFormatBeforeParsing) {
  SnapshotList* list = nullptr;
  EXPECT_EQ(parse_snapshot_list("not json", 8, "hh:mm", &list), SnapshotParse::invalid_time_format);
  EXPECT_EQ(parse_snapshot_list(nullptr, 0, "", &list), SnapshotParse::invalid_time_format);
  EXPECT_EQ(list, nullptr);
}

// An unusable element is dropped without failing the list. An id needs 8 to 64 lowercase hex
// digits in a string, and the time must be a string that parses, which 30 February does not.
TEST(SnapshotList, LeavesOutElementsWithoutUsableIdOrTime) {
  const std::string good = make_id("aa");
  const std::string time = "2024-03-01T14:05:09Z";
  struct Case {
    const char* what;
    std::string element;
  } cases[] = {
      {"uppercase hex", snapshot_json(make_id("AB"), time, "h")},
      {"seven characters", snapshot_json("abcdef0", time, "h")},
      {"65 characters", snapshot_json(good + "0", time, "h")},
      {"not hexadecimal", snapshot_json(make_id("g1"), time, "h")},
      {"id not a string", "{\"id\":12345678,\"time\":\"" + time + "\"}"},
      {"no id", "{\"time\":\"" + time + "\"}"},
      {"time does not parse", snapshot_json(good, "2024-02-30T00:00:00Z", "h")},
      {"time not a string", "{\"id\":\"" + good + "\",\"time\":5}"},
      {"not an object", "[\"" + good + "\"]"},
      {"a string", "\"" + good + "\""},
  };
  const std::string kept = snapshot_json(make_id("bb"), time, "h");
  for (const Case& c : cases) {
    // The bad element comes first, so the parser has to carry on past it to reach the one that is
    // kept. A count of 1 rules out both keeping the bad one and stopping at it.
    SnapshotListPtr list = parse_list("[" + c.element + "," + kept + "]");
    ASSERT_TRUE(list) << c.what;
    EXPECT_EQ(list->count, 1u) << c.what;
  }
  // Eight and 64 characters are both usable.
  SnapshotListPtr list = parse_list("[" + snapshot_json("0123abcd", time, "h") + "," + snapshot_json(good, time, "h") + "]");
  EXPECT_EQ(list->count, 2u);
}

// Optional members never cost a snapshot its place. A member that is absent or of the wrong type
// reads as an empty string, and inside an array only the strings count: [1,"/a",null,"/b"] gives
// "/a\n/b". Members the parser does not know are passed over, nested values included.
TEST(SnapshotList, ReadsOptionalMembersByType) {
  const std::string id = make_id("cc");
  struct Case {
    const char* what;
    std::string members;
    const char* hostname;
    const char* paths;
    const char* tags;
  } cases[] = {
      {"all absent", "", "", "", ""},
      {"wrong types", "\"hostname\":7,\"paths\":\"/a\",\"tags\":{\"a\":1},\"username\":[]", "", "", ""},
      {"non-strings skipped", "\"hostname\":\"h\",\"paths\":[1,\"/a\",null,\"/b\"],\"tags\":[true]", "h", "/a\n/b", ""},
      {"unknown members", "\"hostname\":\"h\",\"future\":{\"x\":[1,2]},\"tags\":[\"t\"]", "h", "", "t"},
  };
  for (const Case& c : cases) {
    std::string element = "{\"id\":\"" + id + "\",\"time\":\"2024-01-01T00:00:00Z\"" +
                          (c.members.empty() ? "" : "," + c.members) + "}";
    SnapshotListPtr list = parse_list("[" + element + "]");
    ASSERT_TRUE(list && list->count == 1) << c.what;
    const Snapshot& s = *list->snapshots[0];
    EXPECT_STREQ(s.hostname, c.hostname) << c.what;
    EXPECT_STREQ(s.paths, c.paths) << c.what;
    EXPECT_STREQ(s.tags, c.tags) << c.what;
    EXPECT_STREQ(s.username, "") << c.what;
    EXPECT_FALSE(s.has_summary) << c.what;
    EXPECT_FALSE(s.has_counters) << c.what;
    EXPECT_FALSE(s.has_backup_times) << c.what;
  }
}

// The total decides whether there is a summary: if absent it counts as 0, but a negative,
// fractional, exponent, string or 2^64 value discards the summary, even 1e3. Counters are read in
// a fixed order up to the first one missing. Without dirs_new the result is 1, 2, 3 and then
// zeros, although dirs_changed is given as 5. has_counters needs all nine, and has_backup_times
// needs both times to parse.
TEST(SnapshotList, ReadsTheSummary) {
  const std::string all_counters =
      "\"files_new\":1,\"files_changed\":2,\"files_unmodified\":3,\"dirs_new\":4,\"dirs_changed\":5,"
      "\"dirs_unmodified\":6,\"data_added\":7,\"data_added_packed\":8,\"total_files_processed\":9";
  const std::string times = "\"backup_start\":\"2024-01-01T10:00:00Z\",\"backup_end\":\"2024-01-01T11:00:00+01:00\"";
  struct Case {
    const char* what;
    std::string summary;
    bool has_summary;
    uint64_t total;
    bool has_counters;
    std::vector<uint64_t> counters;
    bool has_backup_times;
  } cases[] = {
      {"complete", "{\"total_bytes_processed\":1234," + all_counters + "," + times + "}", true, 1234, true,
       {1, 2, 3, 4, 5, 6, 7, 8, 9}, true},
      {"no total", "{" + all_counters + "}", true, 0, true, {1, 2, 3, 4, 5, 6, 7, 8, 9}, false},
      {"negative total", "{\"total_bytes_processed\":-1}", false, 0, false, {0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"fraction", "{\"total_bytes_processed\":1.5}", false, 0, false, {0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"exponent", "{\"total_bytes_processed\":1e3}", false, 0, false, {0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"total as string", "{\"total_bytes_processed\":\"5\"}", false, 0, false, {0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"too large", "{\"total_bytes_processed\":18446744073709551616}", false, 0, false, {0, 0, 0, 0, 0, 0, 0, 0, 0},
       false},
      {"largest", "{\"total_bytes_processed\":18446744073709551615}", true, UINT64_MAX, false,
       {0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"no dirs_new", "{\"files_new\":1,\"files_changed\":2,\"files_unmodified\":3,\"dirs_changed\":5}", true, 0, false,
       {1, 2, 3, 0, 0, 0, 0, 0, 0}, false},
      {"one backup time", "{\"backup_start\":\"2024-01-01T10:00:00Z\"}", true, 0, false, {0, 0, 0, 0, 0, 0, 0, 0, 0},
       false},
      {"bad backup time", "{\"backup_start\":\"2024-01-01T10:00:00Z\",\"backup_end\":\"yesterday\"}", true, 0, false,
       {0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"not an object", "[1]", false, 0, false, {0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SnapshotListPtr list =
        parse_list("[" + snapshot_json(make_id("dd"), "2024-01-01T00:00:00Z", "h", "\"summary\":" + c.summary) + "]");
    ASSERT_TRUE(list && list->count == 1) << c.what;
    const Snapshot& s = *list->snapshots[0];
    EXPECT_EQ(s.has_summary, c.has_summary) << c.what;
    EXPECT_EQ(s.total_bytes_processed, c.total) << c.what;
    EXPECT_EQ(s.has_counters, c.has_counters) << c.what;
    EXPECT_EQ((std::vector<uint64_t>{s.files_new, s.files_changed, s.files_unmodified, s.dirs_new, s.dirs_changed,
                                     s.dirs_unmodified, s.data_added, s.data_added_packed, s.total_files_processed}),
              c.counters)
        << c.what;
    EXPECT_EQ(s.has_backup_times, c.has_backup_times) << c.what;
    if (c.has_backup_times) {
      // The two times are written in different zones but name one instant, 11:00+01:00 being
      // 10:00Z, so equality shows that the offset is applied.
      EXPECT_EQ(s.backup_end.utc_filetime, s.backup_start.utc_filetime);
    }
  }
}

// Order follows the instant, not the written digits: 23:59:59-04:30 on the last day of 1999 equals
// 04:29:59Z on the next. Fractions compare by value, so .5 is later than .25. One nanosecond is
// less than the 100 ns step of utc_filetime, so comparing that field alone would call the fifth
// pair equal.
TEST(SnapshotList, ComparesTimestampsByInstant) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"2024-03-01T14:05:09Z", "2024-03-01T14:05:09Z", 0},
      {"2024-03-01T14:05:09Z", "2024-03-01T15:05:09+01:00", 0},
      {"2024-03-01T14:05:09Z", "2024-03-01T14:05:10Z", -1},
      {"2024-03-01T14:05:09.5Z", "2024-03-01T14:05:09.25Z", 1},
      {"2024-03-01T14:05:09.000000001Z", "2024-03-01T14:05:09Z", 1},
      {"2024-03-01T14:05:09+01:00", "2024-03-01T14:05:09Z", -1},
      {"1999-12-31T23:59:59-04:30", "2000-01-01T04:29:59Z", 0},
  };
  for (const Case& c : cases) {
    Timestamp a{}, b{};
    ASSERT_TRUE(parse_timestamp(c.a, &a)) << c.a;
    ASSERT_TRUE(parse_timestamp(c.b, &b)) << c.b;
    EXPECT_EQ(compare_timestamps(a, b), c.order) << c.a << " " << c.b;
    // Swapping the arguments must flip the sign exactly; a sort needs that symmetry.
    EXPECT_EQ(compare_timestamps(b, a), -c.order) << c.a << " " << c.b;
  }
}

TEST(SnapshotList, OrdersByTimeThenId) {
  // Same instant written with different offsets; one within the same second
  // but later by nanoseconds; an older one given last.
  std::string json = "[" + snapshot_json(make_id("ff"), "2024-03-01T15:00:00+01:00", "a") + "," +
                     snapshot_json(make_id("11"), "2024-03-01T14:00:00Z", "a") + "," +
                     snapshot_json(make_id("00"), "2024-03-01T14:00:00.000000500Z", "a") + "," +
                     snapshot_json(make_id("99"), "2024-02-29T23:59:59-05:00", "a") + "]";
  SnapshotListPtr list = parse_list(json);
  // In UTC, 99 is at 04:59:59 on 1 March and comes first. 11 and ff tie at 14:00:00, so the id
  // decides. 00 is 500 ns later and comes last despite having the smallest id.
  EXPECT_EQ(short_ids(*list), (std::vector<std::string>{"99000000", "11000000", "ff000000", "00000000"}));
}

TEST(SnapshotList, HandlesAThousandSnapshots) {
  std::string json = "[";
  // Counting down writes the newest snapshot first, so the parser has to reverse the whole input.
  for (int i = 999; i >= 0; --i) {
    char id[9], time[32];
    // The product wraps modulo 2^32. As the multiplier is odd, different values of i give
    // different ids, and they do not follow the order of the times.
    std::snprintf(id, sizeof id, "%08x", static_cast<unsigned>(i * 2654435761u));
    // The digits of i become day, hour and minute, so no two times are equal: 457 gives
    // 2024-01-05T05:07:00Z. That is why the check below can demand strictly rising times.
    std::snprintf(time, sizeof time, "2024-01-%02dT%02d:%02d:00Z", 1 + i / 100, (i / 10) % 10, i % 10);
    json += snapshot_json(make_id(id), time, i % 3 ? "web" : "db", "\"tags\":[\"t" + std::to_string(i % 7) + "\"]");
    json += i ? "," : "]";
  }
  SnapshotListPtr list = parse_list(json);
  ASSERT_EQ(list->count, 1000u);
  for (size_t i = 1; i < list->count; ++i)
    EXPECT_LT(compare_timestamps(list->snapshots[i - 1]->time, list->snapshots[i]->time), 0);
  std::array<std::string, 2> arrows;
  EXPECT_EQ(view_entries(find_child(list->tree->root(), "ids"), &arrows).size(), 1000u);
  EXPECT_EQ(view_entries(find_child(list->tree->root(), "snapshots"), &arrows).size(), 1003u);
  // i % 7 yields the tags t0 to t6, hence seven entries however many snapshots carry them.
  EXPECT_EQ(view_entries(find_child(list->tree->root(), "tags"), &arrows).size(), 7u);
  EXPECT_EQ(json, list->json_text);
}

TEST(SnapshotList, FindsSnapshotsByExactId) {
  SnapshotListPtr list = parse_list(read_fixture("real_snapshots.json"));
  const char* id = "2367f79df688204d8478db18102dcc999d79aca51cab268678e3519039b8b976";
  Timestamp time{};
  ASSERT_TRUE(find_snapshot_time(list.get(), id, &time));
  EXPECT_EQ(time.hour, 15);
  // The clock fields keep the time as written, 15:00, with its offset in minutes: 5 * 60 + 30 =
  // 330.
  EXPECT_EQ(time.zone_minutes, 330);
  EXPECT_FALSE(find_snapshot_time(list.get(), "2367f79d", &time));  // a short id is not the id
  EXPECT_FALSE(find_snapshot_time(nullptr, id, &time));
  // Lookup is case-sensitive, and an unknown id gives a null host name, not an empty one.
  EXPECT_EQ(find_snapshot_hostname(list.get(), "2367F79DF688204D8478DB18102DCC999D79ACA51CAB268678E3519039B8B976"),
            nullptr);
  // A null list is accepted by these calls and acts as one with nothing in it. The JSON call also
  // resets the length, which starts at 1 here to show it.
  EXPECT_EQ(snapshot_list_tree(nullptr), nullptr);
  EXPECT_EQ(snapshot_list_count(nullptr), 0u);
  size_t length = 1;
  EXPECT_EQ(snapshot_list_json(nullptr, &length), nullptr);
  EXPECT_EQ(length, 0u);
  free_snapshot_list(nullptr);
}

}  // namespace
}  // namespace tarnwick
