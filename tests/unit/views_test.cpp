/*
 * Checks the folder tree that presents snapshots by host, id, time and tag, and the lookup of
 * paths in it. parse_list turns recorded or made-up JSON into a list with its tree. Some tests
 * walk the nodes through node_at and find_child; others call resolve_view_path and inspect the
 * kind, the snapshot path, the file content or the listed records. Names come from a time format
 * and from cleaned host and tag text, which are tested by themselves first.
 * could_resolve_view_path judges a path without a list, so one test compares it with what lists
 * really show.
 */
#include "snapshots/views.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "snapshot_fixtures.h"
#include "support/text.h"

namespace tarnwick {
namespace {

using testing::make_id;
using testing::parse_list;
using testing::read_fixture;
using testing::snapshot_json;

// Kept as a std::string so that a short id or a time name can be appended with +.
const std::string kArrow = std::string(kLatestArrowPrefix);

std::vector<std::string> child_names(const ViewNode* folder) {
  // view_entries gets this array to fill, and it must live as long as the entries are read, since
  // entry names may point into it. The loop copies the names out for the same reason.
  std::array<std::string, 2> arrows;
  std::vector<std::string> names;
  for (const ViewEntry& entry : view_entries(folder, &arrows)) names.emplace_back(entry.name);
  return names;
}

const ViewNode* node_at(const SnapshotList& list, std::vector<std::string> path) {
  // A name that is not found turns node into null, and the remaining names leave it null, so a
  // wrong path ends as null and is not followed further.
  const ViewNode* node = list.tree->root();
  for (const std::string& name : path) node = node ? find_child(node, name) : nullptr;
  return node;
}

// A name that is not valid UTF-16 shows as "?" and so fails the comparison with the expected name.
std::string name_of(const FindData& record) {
  return to_utf8(std::u16string_view(record.file_name)).value_or("?");
}

// The records of a listed views folder, as the host gets them.
std::vector<FindData> listed(const PathResolution& r) { return r.view_records.expand_all(); }

std::vector<std::string> record_names(const std::vector<FindData>& records) {
  std::vector<std::string> names;
  for (const FindData& r : records) names.push_back(name_of(r));
  return names;
}

// The time starts zeroed because a failed EXPECT does not stop the test, and the value is returned
// in that case too.
Timestamp time_of(const char* text) {
  Timestamp t{};
  EXPECT_TRUE(parse_timestamp(text, &t)) << text;
  return t;
}

// A format needs at least one known token and must give a name Windows accepts: no separators,
// wildcards, colons or control characters, and no dot or space at the end. hh:mm fails for its
// colon, x for having no token.
TEST(TimeFormat, Check) {
  struct Case {
    const char* format;
    bool valid;
  } cases[] = {
      {"YYYY-MM-DD_hh-mm-ss", true},
      {"YYYY", true},
      {"YYYY-MM-DD hh.mm zzzz", true},
      {"zzzz", true},
      {"Sicherung vom DD.MM.YYYY", true},
      {"YYYY \xE2\x86\x92 MM", true},  // a multi-byte literal
      {"hh:mm", false},
      {"x", false},
      {"YYYY.", false},
      {"YYYY ", false},
      {"", false},
      {"YYYY/MM", false},
      {"YYYY\\MM", false},
      {"YYYY*", false},
      {"YYYY\tMM", false},
      {"YYYY\x7F", false},
      {"YYYY\xC3", false},             // cut sequence
      {"YYYY\xC0\xAF", false},         // over-long
      {"YYYY\xED\xA0\x80", false},     // surrogate
      {"YYYY\xF4\x90\x80\x80", false}, // above U+10FFFF
      {"yyyy-dd", false},              // tokens are case-sensitive
  };
  for (const Case& c : cases) EXPECT_EQ(check_time_format(c.format), c.valid) << c.format;
  EXPECT_FALSE(check_time_format(nullptr));
  // 60 underscores and YYYY make 64 bytes, the longest format accepted.
  std::string longest(60, '_');
  EXPECT_TRUE(check_time_format((longest + "YYYY").c_str()));
  EXPECT_FALSE(check_time_format((longest + "_YYYY").c_str()));  // 65 bytes
}

// Rendering does not check the format: YY/MM has a separator, which the check refuses in YYYY/MM,
// and is still rendered. The longer token is taken first, so YYYYY is YYYY and a literal Y. Fields
// show the time's own wall clock, with Z written as +0000 and the fraction of a second dropped.
TEST(TimeFormat, RendersTheFieldsAsWritten) {
  struct Case {
    const char* format;
    const char* time;
    const char* name;
  } cases[] = {
      {"YYYY-MM-DD_hh-mm-ss", "2024-03-01T14:05:09.123Z", "2024-03-01_14-05-09"},
      {"YYYY-MM-DD hh.mm zzzz", "2024-03-01T14:05:09+01:00", "2024-03-01 14.05 +0100"},
      {"zzzz", "2024-03-01T14:05:09Z", "+0000"},
      {"zzzz", "2024-03-01T14:05:09-04:30", "-0430"},
      {"YY/MM", "2009-12-31T23:59:59+14:00", "09/12"},
      {"YYYYY", "2024-01-02T03:04:05Z", "2024Y"},
      {"hhmmss MMDD", "2024-01-02T03:04:05Z", "030405 0102"},
      {"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", "2024-01-02T03:04:05-23:59",
       "-2359-2359-2359-2359-2359-2359-2359-2359-2359-2359-2359-2359-2359-2359-2359-2359"},
  };
  for (const Case& c : cases) {
    // A zzzz token of four letters becomes five characters, so a name can be longer than its
    // format; the last case repeats the token to try the size of this buffer.
    char out[kTimeNameCapacity];
    render_time_name(c.format, time_of(c.time), out);
    EXPECT_STREQ(out, c.name) << c.format;
  }
}

// Characters a folder name cannot hold become "_" one for one, and so do dots and spaces at the
// end: the five characters ".. . " give five underscores. Empty and null text give "_", so the
// folder still has a name. The literal "bad\xFF" "byte" is split because b is a hex digit and
// would extend the escape.
TEST(FolderNames, FromHostNamesAndTags) {
  struct Case {
    const char* text;
    std::string name;
  } cases[] = {
      {"srv:01.", "srv_01_"},
      {"", "_"},
      {"web", "web"},
      {"a/b\\c*d?e\"f<g>h|i", "a_b_c_d_e_f_g_h_i"},
      {"tab\there", "tab_here"},
      {"dots.. . ", "dots_____"},
      {"...", "___"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"bad\xFF" "byte", "bad_byte"},
      {"cut\xE2\x86", "cut__"},  // each byte of a broken sequence becomes "_"
      {"\x7F", "_"},
  };
  for (const Case& c : cases) EXPECT_EQ(folder_name_from_text(c.text), c.name) << c.text;
  EXPECT_EQ(folder_name_from_text(nullptr), "_");

  // At most 255 UTF-16 units: a four-byte character counts two and is not split.
  EXPECT_EQ(folder_name_from_text(std::string(300, 'a').c_str()), std::string(255, 'a'));
  std::string emoji = "\xF0\x9F\x98\x80";
  // 254 letters and the two units of the emoji make 256, so the emoji is dropped whole and the
  // name ends one unit below the limit.
  std::string text = std::string(254, 'a') + emoji;
  EXPECT_EQ(folder_name_from_text(text.c_str()), std::string(254, 'a'));
  // 253 + 2 = 255 just fits, and the b behind it is cut.
  text = std::string(253, 'a') + emoji + "b";
  EXPECT_EQ(folder_name_from_text(text.c_str()), std::string(253, 'a') + emoji);
}

TEST(Views, BuiltFromRecordedOutput) {
  SnapshotListPtr list = parse_list(read_fixture("real_snapshots.json"));
  ASSERT_TRUE(list);
  EXPECT_EQ(child_names(list->tree->root()), (std::vector<std::string>{"hosts", "ids", "snapshots", "tags"}));
  // Names sort by their bytes, so upper-case Beta comes before alpha, and hosts that differ in
  // case alone keep separate folders.
  EXPECT_EQ(child_names(node_at(*list, {"hosts"})), (std::vector<std::string>{"Beta", "alpha", "beta", "srv_01_"}));
  EXPECT_EQ(child_names(node_at(*list, {"tags"})),
            (std::vector<std::string>{"=cmd", "daily", "two words", "weekly", "x;y"}));
  EXPECT_EQ(child_names(node_at(*list, {"ids"})),
            (std::vector<std::string>{"13f20c05", "2367f79d", "40f0869d", "42c412b8", "4c910f19", "9382d4d8",
                                      "ab9729af"}));
  // Two snapshots of one second: the smaller id keeps the plain name. The
  // +05:30 snapshot is named by its own wall clock.
  EXPECT_EQ(child_names(node_at(*list, {"snapshots"})),
            (std::vector<std::string>{"2024-03-01_14-05-09", "2024-03-01_14-05-09-1", "2024-03-02_08-00-00",
                                      "2024-03-03_09-30-00", "2024-03-03_15-00-00", "2024-03-05_10-00-00",
                                      "2024-04-01_00-00-01", "latest", kArrow + "13f20c05",
                                      kArrow + "2024-04-01_00-00-01"}));
  // The list is ordered by time and then by id, so snapshots 0 and 1 are the two that share this
  // second.
  EXPECT_STREQ(node_at(*list, {"snapshots", "2024-03-01_14-05-09"})->snapshot_id, list->snapshots[0]->id);
  EXPECT_STREQ(node_at(*list, {"snapshots", "2024-03-01_14-05-09-1"})->snapshot_id, list->snapshots[1]->id);

  // A host folder's latest entries lead to its newest snapshot; at equal
  // instants the greater id is the newest.
  const ViewNode* beta = node_at(*list, {"hosts", "beta"});
  // 15:00 at +05:30 is 09:30 UTC, the same instant as the other snapshot. The greater id ab9729af
  // decides, so latest leads to 09-30-00 although 15-00-00 sorts later by name.
  EXPECT_EQ(child_names(beta), (std::vector<std::string>{"2024-03-03_09-30-00", "2024-03-03_15-00-00", "latest",
                                                         kArrow + "2024-03-03_09-30-00", kArrow + "ab9729af"}));
  const ViewNode* latest = find_child(beta, "latest");
  EXPECT_EQ(std::string(latest->snapshot_id, 8), "ab9729af");
  // Pointers are compared on purpose: latest is a second name for the same node and not a copy of
  // it.
  EXPECT_EQ(latest, find_child(beta, "2024-03-03_09-30-00"));
  EXPECT_EQ(beta->newest_time, latest->newest_time);
  // A snapshot entry is a leaf of this tree; whatever follows it in a path becomes a path inside
  // the snapshot. The ids folder has no latest entry.
  EXPECT_EQ(find_child(node_at(*list, {"ids"}), "ab9729af")->child_count, 0u);
  EXPECT_EQ(find_child(node_at(*list, {"ids"}), "latest"), nullptr);

  // Newest times climb to the root.
  EXPECT_EQ(list->tree->root()->newest_time, list->snapshots.back()->time.utc_filetime);
  EXPECT_EQ(node_at(*list, {"hosts"})->newest_time, list->snapshots.back()->time.utc_filetime);
}

// The exact name goes first because hosts may differ in case alone: beta must not open Beta. Case
// is ignored in a second step, where the first match in folder order wins. A snapshot node without
// children and a null folder both give null.
TEST(Views, FindChildPrefersExactNamesThenIgnoresCase) {
  SnapshotListPtr list = parse_list(read_fixture("real_snapshots.json"));
  const ViewNode* hosts = node_at(*list, {"hosts"});
  EXPECT_EQ(find_child(hosts, "beta")->name(), "beta");
  EXPECT_EQ(find_child(hosts, "Beta")->name(), "Beta");
  EXPECT_EQ(find_child(hosts, "BETA")->name(), "Beta");  // first in byte order
  EXPECT_EQ(find_child(hosts, "SRV_01_")->name(), "srv_01_");
  EXPECT_EQ(find_child(hosts, "gamma"), nullptr);
  EXPECT_EQ(find_child(node_at(*list, {"ids", "ab9729af"}), "anything"), nullptr);
  EXPECT_EQ(find_child(nullptr, "x"), nullptr);
}

TEST(Views, NameCollisions) {
  // Three snapshots of one second and two ids sharing their first eight characters.
  std::string json = "[" + snapshot_json(make_id("abcdef01", '1'), "2024-03-01T14:05:09Z", "h") + "," +
                     snapshot_json(make_id("abcdef01", '2'), "2024-03-01T14:05:09.5Z", "h") + "," +
                     snapshot_json(make_id("abcdef01", '0'), "2024-03-01T14:05:09Z", "h") + "]";
  SnapshotListPtr list = parse_list(json);
  EXPECT_EQ(child_names(node_at(*list, {"ids"})), (std::vector<std::string>{"abcdef01", "abcdef01-1", "abcdef01-2"}));
  const ViewNode* by_time = node_at(*list, {"snapshots"});
  // Ids 0 and 1 have the same instant and are ordered by id; id 2 is half a second later but
  // renders to the same second. This gives the plain name, -1 and -2, whatever the order in the
  // JSON.
  EXPECT_EQ(find_child(by_time, "2024-03-01_14-05-09")->snapshot_id, make_id("abcdef01", '0'));
  EXPECT_EQ(find_child(by_time, "2024-03-01_14-05-09-1")->snapshot_id, make_id("abcdef01", '1'));
  EXPECT_EQ(find_child(by_time, "2024-03-01_14-05-09-2")->snapshot_id, make_id("abcdef01", '2'));
  // The arrow entry repeats the numbered name, because the plain one would point to the oldest of
  // the three.
  EXPECT_EQ(find_child(by_time, kArrow + "2024-03-01_14-05-09-2")->snapshot_id, make_id("abcdef01", '2'));

  // With a coarse format many snapshots share a name.
  json = "[";
  // 28 days of one month render as 2024-02: day 1 keeps the plain name and day 28 gets -27. The
  // name 2024-02-27 therefore ends in a number and not a day, and belongs to the newest snapshot.
  for (int day = 1; day <= 28; ++day) {
    char time[32], id[9];
    std::snprintf(time, sizeof time, "2024-02-%02dT12:00:00Z", day);
    std::snprintf(id, sizeof id, "%08d", day);
    json += snapshot_json(make_id(id), time, "h") + (day < 28 ? "," : "]");
  }
  list = parse_list(json, "YYYY-MM");
  const ViewNode* month = node_at(*list, {"snapshots"});
  // 28 snapshots and the three latest entries.
  EXPECT_EQ(child_names(month).size(), 28u + 3u);
  EXPECT_EQ(find_child(month, "2024-02-27")->snapshot_id, make_id("00000028"));
  EXPECT_EQ(find_child(month, kArrow + "2024-02-27")->snapshot_id, make_id("00000028"));
}

TEST(Views, TagsAndHostsFolders) {
  // The first snapshot covers the tag rules: a:b is cleaned to a_b and meets the real tag a_b, the
  // number 7 is skipped, ok is given twice, and the empty tag becomes "_". The second snapshot has
  // neither a host name nor tags.
  std::string json = "[" +
                     snapshot_json(make_id("01"), "2024-01-01T00:00:00Z", "",
                                   "\"tags\":[\"a:b\",\"a_b\",7,\"ok\",\"ok\",\"\"]") +
                     "," + "{\"id\":\"" + make_id("02") + "\",\"time\":\"2024-01-02T00:00:00Z\"}" + "]";
  SnapshotListPtr list = parse_list(json);
  // No or an empty host name: folder "_". A tag that maps onto a folder the
  // snapshot is already in does not file it twice.
  EXPECT_EQ(child_names(node_at(*list, {"hosts"})), (std::vector<std::string>{"_"}));
  EXPECT_EQ(child_names(node_at(*list, {"hosts", "_"})),
            (std::vector<std::string>{"2024-01-01_00-00-00", "2024-01-02_00-00-00", "latest",
                                      kArrow + "02000000", kArrow + "2024-01-02_00-00-00"}));
  EXPECT_EQ(child_names(node_at(*list, {"tags"})), (std::vector<std::string>{"_", "a_b", "ok"}));
  // A single dated entry, without a -1 twin, shows that the snapshot was filed once under a_b.
  EXPECT_EQ(child_names(node_at(*list, {"tags", "a_b"})),
            (std::vector<std::string>{"2024-01-01_00-00-00", "latest", kArrow + "01000000",
                                      kArrow + "2024-01-01_00-00-00"}));
}

struct ResolveCase {
  const char16_t* rest;
  ResolutionKind kind;
  const char* short_id;  // kind snapshot
  // Path below the snapshot entry, empty for the entry itself and null for the other kinds.
  const char16_t* snapshot_path;
};

// View folder names match in any ASCII case, and doubled or final backslashes are ignored there.
// Below a snapshot entry the text is kept as typed, final backslash included. The components . and
// .. are refused, since they would lead away from the place the path names, but ..x and .y are
// plain names.
TEST(Views, ResolvesPaths) {
  SnapshotListPtr list = parse_list(read_fixture("real_snapshots.json"));
  std::u16string arrow = to_utf16(kArrow).value();
  std::u16string latest_by_name = u"\\snapshots\\" + arrow + u"2024-04-01_00-00-01\\tmp";
  std::u16string latest_by_id = u"hosts\\beta\\" + arrow + u"ab9729af";
  // Lengths on both sides of the limit: 260 units are too long for a name, and 259 fit but no host
  // is called that. Both must end as not found and not as an error.
  std::u16string too_long = u"hosts\\" + std::u16string(260, u'a');
  std::u16string longest = u"hosts\\" + std::u16string(259, u'a');
  // Half of a surrogate pair has no UTF-8 form, so it cannot equal a name in the tree.
  const char16_t lone_surrogate[] = {u'h', u'o', 0xD800, 0};
  ResolveCase cases[] = {
      {u"", ResolutionKind::view_folder, nullptr, nullptr},
      {u"\\", ResolutionKind::view_folder, nullptr, nullptr},
      {u"\\hosts\\\\alpha\\", ResolutionKind::view_folder, nullptr, nullptr},
      {u"HOSTS\\WEB", ResolutionKind::not_found, nullptr, nullptr},
      {u"ids\\ab9729af", ResolutionKind::snapshot, "ab9729af", u""},
      {u"ids\\AB9729AF\\tmp\\views-data\\", ResolutionKind::snapshot, "ab9729af", u"\\tmp\\views-data\\"},
      {u"snapshots\\2024-03-01_14-05-09-1\\x", ResolutionKind::snapshot, "9382d4d8", u"\\x"},
      {u"snapshots\\latest", ResolutionKind::snapshot, "13f20c05", u""},
      {latest_by_name.c_str(), ResolutionKind::snapshot, "13f20c05", u"\\tmp"},
      {latest_by_id.c_str(), ResolutionKind::snapshot, "ab9729af", u""},
      {u"tags\\x;y\\latest\\a\\b", ResolutionKind::snapshot, "13f20c05", u"\\a\\b"},
      {u"ids\\ab9729af\\tmp\\..\\etc", ResolutionKind::not_found, nullptr, nullptr},
      {u"ids\\ab9729af\\.", ResolutionKind::not_found, nullptr, nullptr},
      {u"ids\\ab9729af\\tmp\\..x\\.y", ResolutionKind::snapshot, "ab9729af", u"\\tmp\\..x\\.y"},
      // No listed name holds "/": restic would take it as a separator.
      {u"ids\\ab9729af\\nosuch/../tmp", ResolutionKind::not_found, nullptr, nullptr},
      {u"ids\\ab9729af\\tmp/views-data", ResolutionKind::not_found, nullptr, nullptr},
      {u"ids\\ab9729af\\tmp/", ResolutionKind::not_found, nullptr, nullptr},
      {u"ids/ab9729af\\tmp", ResolutionKind::not_found, nullptr, nullptr},
      {u"snapshots.csv", ResolutionKind::summary_file, nullptr, nullptr},
      {u"\\snapshots.CSV\\", ResolutionKind::summary_file, nullptr, nullptr},
      {u"Snapshots.Json", ResolutionKind::summary_file, nullptr, nullptr},
      {u"snapshots.csv\\x", ResolutionKind::not_found, nullptr, nullptr},
      {u"hosts\\snapshots.csv", ResolutionKind::not_found, nullptr, nullptr},
      {u"repository_id.txt", ResolutionKind::repository_id, nullptr, nullptr},
      {u"REPOSITORY_ID.TXT\\", ResolutionKind::repository_id, nullptr, nullptr},
      {u"repository_id.txt\\x", ResolutionKind::not_found, nullptr, nullptr},
      {u"hosts\\alpha\\repository_id.txt", ResolutionKind::not_found, nullptr, nullptr},
      {u"nothing", ResolutionKind::not_found, nullptr, nullptr},
      {too_long.c_str(), ResolutionKind::not_found, nullptr, nullptr},
      {longest.c_str(), ResolutionKind::not_found, nullptr, nullptr},
      {lone_surrogate, ResolutionKind::not_found, nullptr, nullptr},
  };
  for (const ResolveCase& c : cases) {
    PathResolution r;
    std::string label = to_utf8(c.rest).value_or("(invalid)");
    // A missing path is a kind of result and not a failure, so the status is ok for the whole
    // table.
    ASSERT_EQ(resolve_view_path(list.get(), c.rest, false, ',', &r), ResticStatus::ok) << label;
    EXPECT_EQ(r.kind, c.kind) << label;
    // No listing is asked for, so folders must come back without records too.
    EXPECT_TRUE(r.view_records.empty() && r.records.empty()) << label;
    if (c.kind == ResolutionKind::snapshot) {
      // The entry may be named by a time, latest or a short id, but the resolution carries the
      // full id of 64 characters.
      EXPECT_EQ(std::string(r.snapshot_id).substr(0, 8), c.short_id) << label;
      EXPECT_EQ(std::string(r.snapshot_id).size(), 64u) << label;
      EXPECT_EQ(r.snapshot_path, c.snapshot_path) << label;
      EXPECT_EQ(r.unc_kind, UncKind::none) << label;
      EXPECT_NE(r.snapshot_time, 0u) << label;
    }
  }
}

// Every path a list shows, in the host's form ("\\snapshots\\latest"), down to the
// snapshot entries; below an entry also a name inside the snapshot.
void collect_view_paths(const ViewNode* node, const std::u16string& path, std::vector<std::u16string>* out) {
  // Each level of the recursion has its own array, because the outer loop is still reading its
  // entries while the inner call fills another.
  std::array<std::string, 2> arrows;
  for (const ViewEntry& entry : view_entries(node, &arrows)) {
    std::u16string child_path = path + u"\\" + to_utf16(entry.name).value();
    out->push_back(child_path);
    // A node with a snapshot id ends the walk. The sample name below it need not exist, since the
    // tree does not know what a snapshot holds.
    if (entry.node->snapshot_id) out->push_back(child_path + u"\\desktop.ini");
    else collect_view_paths(entry.node, child_path, out);
  }
}

// could_resolve_view_path works from the path and the time format alone, so a false answer for a
// listed name would hide a real folder. The lists include name collisions, a zone in the name, a
// non-ASCII literal, and a host and a tag called Thumbs.db and desktop.ini.
TEST(Views, CouldResolveEveryNameAListShows) {
  std::string collisions = "[" + snapshot_json(make_id("abcdef01", '1'), "2024-03-01T14:05:09+01:00", "h") + "," +
                           snapshot_json(make_id("abcdef01", '2'), "2024-03-01T14:05:09.5+01:00", "h") + "]";
  struct Case {
    std::string json;
    const char* format;
  } lists[] = {
      {read_fixture("real_snapshots.json"), kDefaultTimeFormat},
      {collisions, "YYYY-MM"},
      {collisions, "Backup DD.MM.YY hh.mm zzzz"},
      {"[" + snapshot_json(make_id("01"), "2024-01-01T00:00:00-05:30", "Thumbs.db", "\"tags\":[\"desktop.ini\"]") + "]",
       "YYYY \xE2\x86\x92 ss"},
  };
  for (const Case& c : lists) {
    SnapshotListPtr list = parse_list(c.json, c.format);
    // The walk collects what lies below the root, so the root itself and the files that are not
    // nodes of the tree are added by hand.
    std::vector<std::u16string> paths = {u"", u"\\snapshots.csv", u"\\Snapshots.JSON\\", u"\\repository_id.txt"};
    collect_view_paths(list->tree->root(), u"", &paths);
    for (const std::u16string& path : paths) {
      std::u16string upper = path;
      // ASCII letters alone are changed, as the lookup ignores case just for those.
      for (char16_t& u : upper) u = u >= u'a' && u <= u'z' ? static_cast<char16_t>(u - 32) : u;
      PathResolution r;
      // Makes sure that the path resolves in this list; without that, the check below would prove
      // nothing.
      ASSERT_EQ(resolve_view_path(list.get(), path, false, ',', &r), ResticStatus::ok);
      ASSERT_NE(r.kind, ResolutionKind::not_found) << to_utf8(path).value();
      // Names are found in any ASCII case (a list may hold "Beta" and "beta": not always this one).
      for (const std::u16string& variant : {path, upper})
        EXPECT_TRUE(could_resolve_view_path(variant, c.format)) << c.format << " " << to_utf8(variant).value();
    }
  }
}

// The answer rests on the shape of the names. A host or tag can be called almost anything, so
// hosts\desktop.ini could exist. An entry below snapshots, a host or a tag must fit the time
// format, with an optional number, or be a latest entry, and one below ids needs eight hex digits
// with an optional number.
TEST(Views, CouldResolveNoNameOutsideTheViews) {
  std::u16string arrow = to_utf16(kArrow).value();
  struct Case {
    std::u16string rest;
    bool could;
  } cases[] = {
      // Not in this list, but in a later one: a new host, tag or snapshot.
      {u"\\hosts\\desktop.ini", true},
      {u"\\tags\\folder.jpg", true},
      {u"\\snapshots\\2031-01-02_03-04-05", true},
      {u"\\snapshots\\2031-01-02_03-04-05-12\\desktop.ini", true},
      {u"\\hosts\\web\\LATEST\\Thumbs.db", true},
      {u"\\tags\\x\\" + arrow + u"0badf00d", true},
      {u"\\ids\\0BADF00D-3\\data", true},
      // Names no list shows.
      {u"\\desktop.ini", false},
      {u"\\snapshots\\desktop.ini", false},
      {u"\\snapshots\\Thumbs.db", false},
      {u"\\snapshots\\2031-01-02_03-04-5", false},
      {u"\\snapshots\\2031-01-02_03-04-05-", false},
      {u"\\snapshots\\2031-01-02_03-04-05x", false},
      {u"\\snapshots\\" + arrow + u"desktop.ini", false},
      {u"\\hosts\\web\\autorun.inf", false},
      {u"\\hosts\\web.\\latest", false},
      {u"\\ids\\folder.jpg", false},
      {u"\\ids\\0badf00", false},
      {u"\\ids\\0badf00d\\nosuch/..\\x", false},
      {u"\\ids\\0badf00d\\..\\x", false},
      {u"\\snapshots.csv\\desktop.ini", false},
      {u"\\hosts\\" + std::u16string(260, u'a'), false},
  };
  // The near misses set the bounds: 03-04-5 lacks a digit, a final - has no number behind it,
  // 0badf00 has seven digits, and web. ends in a dot, which folder_name_from_text would have
  // turned into "_".
  for (const Case& c : cases)
    EXPECT_EQ(could_resolve_view_path(c.rest, kDefaultTimeFormat), c.could) << to_utf8(c.rest).value();
  // A literal of the format must be there; a format without a given field needs none.
  EXPECT_TRUE(could_resolve_view_path(u"\\snapshots\\backup 2031", "Backup YYYY"));
  // Without "Backup " in front, the name cannot come from this format; the true case before it
  // also shows that literals match in any ASCII case.
  EXPECT_FALSE(could_resolve_view_path(u"\\snapshots\\2031", "Backup YYYY"));
  // Neighbouring tokens without a literal between them are told apart by their fixed width: 01 is
  // the month and +0100 the zone.
  EXPECT_TRUE(could_resolve_view_path(u"\\snapshots\\2031-01+0100", "YYYY-MMzzzz"));
}

TEST(Views, ResolvesSummaryFileContents) {
  std::string output = read_fixture("real_snapshots.json");
  SnapshotListPtr list = parse_list(output);
  // A known read time lets the test tell it apart from the time of a snapshot.
  list->read_time = 133500000000000000ull;
  PathResolution json;
  ASSERT_EQ(resolve_view_path(list.get(), u"snapshots.json", false, ',', &json), ResticStatus::ok);
  // The JSON file is restic's output byte for byte, not text written anew from the parsed list.
  EXPECT_EQ(json.content, output);
  EXPECT_EQ(json.content_time, list->read_time);
  PathResolution csv;
  ASSERT_EQ(resolve_view_path(list.get(), u"snapshots.csv", false, ';', &csv), ResticStatus::ok);
  // Three bytes of UTF-8 byte order mark and nine of "short ID;" make 12. The semicolon is the
  // separator passed in.
  EXPECT_EQ(csv.content.substr(0, 12), "\xEF\xBB\xBFshort ID;");
  EXPECT_EQ(csv.content_time, list->read_time);
  // A separator that cannot make a CSV: the file does not exist.
  PathResolution none;
  ASSERT_EQ(resolve_view_path(list.get(), u"snapshots.csv", false, '"', &none), ResticStatus::ok);
  EXPECT_EQ(none.kind, ResolutionKind::not_found);
}

TEST(Views, ListsTheRootWithSummaryFiles) {
  std::string output = read_fixture("real_snapshots.json");
  SnapshotListPtr list = parse_list(output);
  list->read_time = 133500000000000000ull;
  PathResolution r;
  ASSERT_EQ(resolve_view_path(list.get(), u"\\", true, ',', &r), ResticStatus::ok);
  EXPECT_EQ(r.kind, ResolutionKind::view_folder);
  // The folders come from the tree in sorted order and the three files are added behind them.
  EXPECT_EQ(record_names(listed(r)), (std::vector<std::string>{"hosts", "ids", "snapshots", "tags", "snapshots.csv",
                                                               "snapshots.json", "repository_id.txt"}));
  // The listed size must equal what reading the file gives, so the content is resolved with the
  // same separator as the listing.
  PathResolution csv;
  ASSERT_EQ(resolve_view_path(list.get(), u"snapshots.csv", false, ',', &csv), ResticStatus::ok);
  const uint64_t sizes[] = {0, 0, 0, 0, csv.content.size(), output.size(), 66};
  for (size_t i = 0; i < listed(r).size(); ++i) {
    const FindData record = listed(r)[i];
    // The first four records are folders, with size 0 and the time of the newest snapshot; the
    // others are files, dated by the reading of the list.
    bool file = i >= 4;
    EXPECT_EQ(record.attributes, file ? kFileAttributes : kFolderAttributes) << i;
    // The size is split into two 32-bit halves; widening the high half before the shift keeps its
    // bits.
    EXPECT_EQ((uint64_t{record.size_high} << 32) | record.size_low, sizes[i]) << i;
    uint64_t time = file ? list->read_time : list->snapshots.back()->time.utc_filetime;
    EXPECT_EQ(from_file_time(record.last_write_time), time) << i;
    EXPECT_EQ(from_file_time(record.creation_time), time) << i;
    EXPECT_EQ(from_file_time(record.last_access_time), time) << i;
  }

  // Without a usable separator the CSV is left out; an unknown read time is the marker.
  list->read_time = 0;
  PathResolution bare;
  ASSERT_EQ(resolve_view_path(list.get(), u"", true, '\0', &bare), ResticStatus::ok);
  EXPECT_EQ(record_names(listed(bare)),
            (std::vector<std::string>{"hosts", "ids", "snapshots", "tags", "snapshots.json", "repository_id.txt"}));
  // Index 4 is snapshots.json here, because the CSV is gone from its place.
  EXPECT_EQ(from_file_time(listed(bare)[4].last_write_time), kUnknownTime);
  EXPECT_EQ(from_file_time(listed(bare)[4].creation_time), 0u);
}

TEST(Views, ListsAViewFolderDatedLikeItsSnapshots) {
  SnapshotListPtr list = parse_list(read_fixture("real_snapshots.json"));
  PathResolution r;
  ASSERT_EQ(resolve_view_path(list.get(), u"snapshots", true, ',', &r), ResticStatus::ok);
  // Seven snapshots, latest and the two arrow entries.
  ASSERT_EQ(listed(r).size(), 10u);
  std::vector<std::string> names = record_names(listed(r));
  EXPECT_EQ(names[7], "latest");
  EXPECT_EQ(names[8], kArrow + "13f20c05");
  EXPECT_EQ(std::u16string(listed(r)[8].file_name), u"latest \u2192 13f20c05");
  uint64_t newest = list->snapshots.back()->time.utc_filetime;
  // The latest entries carry the time of the snapshot they lead to, just as the dated entry at
  // index 0 carries its own.
  for (size_t i = 7; i < 10; ++i) EXPECT_EQ(from_file_time(listed(r)[i].last_write_time), newest);
  EXPECT_EQ(from_file_time(listed(r)[0].creation_time), list->snapshots[0]->time.utc_filetime);
  for (const FindData& record : listed(r)) EXPECT_EQ(record.attributes, kFolderAttributes);
}

TEST(Views, EmptyRepository) {
  SnapshotListPtr list = parse_list("[]");
  PathResolution root;
  ASSERT_EQ(resolve_view_path(list.get(), u"", true, ',', &root), ResticStatus::ok);
  EXPECT_EQ(record_names(listed(root)), (std::vector<std::string>{"hosts", "ids", "snapshots", "tags", "snapshots.csv",
                                                                  "snapshots.json", "repository_id.txt"}));
  // Without snapshots there is no newest time to climb to the folders, so the last write time is
  // the unknown marker and the creation time 0.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(from_file_time(listed(root)[i].last_write_time), kUnknownTime);
    EXPECT_EQ(from_file_time(listed(root)[i].creation_time), 0u);
  }
  // The folders still exist but hold nothing, not even latest, which would have no snapshot to
  // lead to.
  for (const char16_t* folder : {u"hosts", u"ids", u"snapshots", u"tags"}) {
    PathResolution r;
    ASSERT_EQ(resolve_view_path(list.get(), folder, true, ',', &r), ResticStatus::ok);
    EXPECT_EQ(r.kind, ResolutionKind::view_folder);
    EXPECT_TRUE(listed(r).empty());
  }
  PathResolution latest;
  ASSERT_EQ(resolve_view_path(list.get(), u"snapshots\\latest", true, ',', &latest), ResticStatus::ok);
  EXPECT_EQ(latest.kind, ResolutionKind::not_found);
}

TEST(Views, ListsLongTagFoldersWithinTheNameLimit) {
  // Folder names keep at most 255 UTF-16 units: 127 four-byte characters of
  // the first tag (two units each), 255 letters of the second.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xF0\x9F\x98\x80";
  // The first tag has 200 * 2 = 400 units and the second 300, so both are cut.
  std::string json = "[" + snapshot_json(make_id("01"), "2024-01-01T00:00:00Z", "h",
                                         "\"tags\":[\"" + wide + "\",\"" + std::string(300, 'x') + "\"]") + "]";
  SnapshotListPtr list = parse_list(json);
  PathResolution r;
  ASSERT_EQ(resolve_view_path(list.get(), u"tags", true, ',', &r), ResticStatus::ok);
  ASSERT_EQ(listed(r).size(), 2u);
  // The x folder comes first because its byte 0x78 is below 0xF0. In the other, a 128th character
  // would make 256 units, so the name ends at 254.
  EXPECT_EQ(std::u16string(listed(r)[0].file_name), std::u16string(255, u'x'));
  EXPECT_EQ(std::u16string(listed(r)[1].file_name).size(), 254u);
}

}  // namespace
}  // namespace tarnwick
