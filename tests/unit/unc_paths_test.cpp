/*
 * Checks how backup paths of the form \\server\share appear as an extra UNC folder below a
 * snapshot and are mapped back to the path restic knows. Two tests feed the text parsers alone.
 * The mapping tests parse a small JSON snapshot list, send a view path through resolve_view_path
 * by way of resolve(), and compare the kind, the rewritten path and the folder records. The last
 * two cover the share name listing with its line limit and the builder that fills folder records.
 */
#include "snapshots/unc_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "restic/restic_path.h"
#include "snapshot_fixtures.h"
#include "snapshots/folder_records.h"
#include "snapshots/views.h"
#include "support/text.h"

namespace tarnwick {
namespace {

using testing::make_id;
using testing::parse_list;
using testing::snapshot_json;

// Snapshot 01: \\nas\photos and C:\Data; 02: \\NAS\a and \\nas\b; 03: no share.
SnapshotListPtr share_list() {
  // Backslashes are doubled in the JSON inside the raw strings, so "\\\\nas\\photos" is parsed as
  // \\nas\photos. Snapshot 02 also holds \\nas\B\deeper, which repeats share b in another case and
  // one folder deeper; the listing test relies on it adding no third share.
  return parse_list("[" +
                    snapshot_json(make_id("01"), "2024-01-01T00:00:00Z", "pc",
                                  R"("paths":["\\\\nas\\photos","C:\\Data"])") +
                    "," +
                    snapshot_json(make_id("02"), "2024-01-02T00:00:00Z", "pc",
                                  R"("paths":["\\\\NAS\\a","\\\\nas\\b","\\\\nas\\B\\deeper"])") +
                    "," + snapshot_json(make_id("03"), "2024-01-03T00:00:00Z", "pc", R"("paths":["C:\\Data"])") + "]");
}

// A name that does not convert to UTF-8 becomes "?", so a bad record shows up as a mismatch in the
// compared list.
std::vector<std::string> names(const std::vector<FindData>& records) {
  std::vector<std::string> out;
  for (const FindData& r : records) out.push_back(to_utf8(std::u16string_view(r.file_name)).value_or("?"));
  return out;
}

// The status is checked with EXPECT, so a wrong one fails the calling test but still hands back
// the resolution for further checks.
PathResolution resolve(const SnapshotList& list, std::u16string_view rest, bool want_listing = true,
                       ResticStatus expected = ResticStatus::ok) {
  PathResolution r;
  EXPECT_EQ(resolve_view_path(&list, rest, want_listing, ',', &r), expected);
  return r;
}

// A share line needs two backslashes, a server, one backslash and a share name. A slash may end
// the share name, as in \\nas\photos/2024, but it does not separate server from share, so
// \\nas/photos is refused. So are a server of "..", a colon in the server, a control character in
// the share and a share made of spaces and dots.
TEST(UncPaths, ParsesShareLines) {
  struct Case {
    const char* line;
    bool share;
    const char* server;
    const char* name;
    // Length of the \\server\share part without deeper folders: for \\nas\photos\2024 it is 2 + 3
    // + 1 + 6 = 12.
    size_t prefix;
  } cases[] = {
      {R"(\\nas\photos)", true, "nas", "photos", 12},
      {R"(\\nas\photos\2024)", true, "nas", "photos", 12},
      {R"(\\nas\photos/2024)", true, "nas", "photos", 12},
      {R"(\\srv.example\c$)", true, "srv.example", "c$", 16},
      {R"(\\nas)", false, "", "", 0},
      {R"(\\nas\)", false, "", "", 0},
      {R"(\\nas/photos)", false, "", "", 0},
      {R"(\\\photos)", false, "", "", 0},
      {R"(\\n:s\photos)", false, "", "", 0},
      {R"(\\..\photos)", false, "", "", 0},
      {R"(\\nas\ . )", false, "", "", 0},
      {"\\\\nas\\ph\x01otos", false, "", "", 0},
      {R"(C:\Data)", false, "", "", 0},
      {R"(/home/user)", false, "", "", 0},
  };
  for (const Case& c : cases) {
    ShareLine line{};
    ASSERT_EQ(parse_share_line(c.line, &line), c.share) << c.line;
    if (!c.share) continue;
    EXPECT_EQ(line.server, c.server) << c.line;
    EXPECT_EQ(line.share, c.name) << c.line;
    EXPECT_EQ(line.prefix_length, c.prefix) << c.line;
  }
}

// UNC matches in any ASCII case but must be a whole component after a leading slash, so /UNCX/nas
// and UNC/nas are refused. The rest keeps its leading slash: /UNC/nas/photos/Holiday/a.jpg leaves
// /Holiday/a.jpg.
TEST(UncPaths, ParsesResticUncPaths) {
  struct Case {
    const char* path;
    bool unc;
    const char* server;  // null: none
    const char* share;
    const char* rest;
  } cases[] = {
      {"/UNC", true, nullptr, nullptr, ""},
      {"/unc/", true, nullptr, nullptr, ""},
      {"/Unc/nas", true, "nas", nullptr, ""},
      {"/UNC/nas/photos", true, "nas", "photos", ""},
      {"/UNC/nas/photos/Holiday/a.jpg", true, "nas", "photos", "/Holiday/a.jpg"},
      {"/UNCX/nas", false, nullptr, nullptr, ""},
      {"/UN", false, nullptr, nullptr, ""},
      {"/", false, nullptr, nullptr, ""},
      {"UNC/nas", false, nullptr, nullptr, ""},
      {"", false, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    UncPath path;
    ASSERT_EQ(parse_unc_path(c.path, &path), c.unc) << c.path;
    if (!c.unc) continue;
    // A server the path does not name is an unset optional, not an empty string, so presence is
    // compared apart from the value.
    EXPECT_EQ(path.server.has_value(), c.server != nullptr) << c.path;
    if (c.server) {
      EXPECT_EQ(*path.server, c.server) << c.path;
    }
    EXPECT_EQ(path.share.has_value(), c.share != nullptr) << c.path;
    if (c.share) {
      EXPECT_EQ(*path.share, c.share) << c.path;
    }
    EXPECT_EQ(path.rest, c.rest) << c.path;
  }
}

// An exact spelling wins over an earlier line that differs in case: nas and a find \\nas\a\sub
// although \\NAS\a comes first. Nas and A match no line exactly, so the first match ignoring case
// is taken. An unset server or share accepts any share line, which passes over C:\x, and a mere
// prefix such as na finds nothing.
TEST(UncPaths, FindsShareLinesExactFirst) {
  SnapshotListPtr list = parse_list(
      "[" + snapshot_json(make_id("01"), "2024-01-01T00:00:00Z", "pc",
                          R"("paths":["C:\\x","\\\\NAS\\a","\\\\nas\\a\\sub","\\\\nas\\Other"])") + "]");
  const Snapshot& s = *list->snapshots[0];
  struct Case {
    std::optional<std::string_view> server, share;
    const char* line;  // null: none
  } cases[] = {
      {std::nullopt, std::nullopt, R"(\\NAS\a)"},
      {"nas", "a", R"(\\nas\a\sub)"},
      {"NAS", std::nullopt, R"(\\NAS\a)"},
      {"Nas", "A", R"(\\NAS\a)"},
      {std::nullopt, "other", R"(\\nas\Other)"},
      {"nas", "b", nullptr},
      {"na", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    ShareLine found{};
    bool ok = find_share_line(s, c.server, c.share, &found);
    EXPECT_EQ(ok, c.line != nullptr) << (c.line ? c.line : "none");
    if (ok && c.line) {
      EXPECT_EQ(found.line, c.line);
    }
  }
}

TEST(UncPaths, MapsSnapshotPaths) {
  SnapshotListPtr list = share_list();
  // The server folder is expected to carry the time of the snapshot it is listed in.
  const uint64_t time = list->snapshots[0]->time.utc_filetime;

  // The top of a snapshot with a share gets the extra UNC folder.
  PathResolution top = resolve(*list, u"ids\\01000000");
  EXPECT_EQ(top.kind, ResolutionKind::snapshot);
  EXPECT_EQ(top.unc_kind, UncKind::snapshot_top);
  EXPECT_EQ(top.snapshot_time, time);
  EXPECT_TRUE(top.records.empty());
  EXPECT_EQ(resolve(*list, u"ids\\03000000\\").unc_kind, UncKind::none);

  PathResolution servers = resolve(*list, u"ids\\01000000\\UNC");
  EXPECT_EQ(servers.unc_kind, UncKind::server_list);
  EXPECT_EQ(names(servers.records), (std::vector<std::string>{"nas"}));
  EXPECT_EQ(servers.records[0].attributes, kFolderAttributes);
  EXPECT_EQ(from_file_time(servers.records[0].last_write_time), time);
  EXPECT_EQ(names(resolve(*list, u"ids\\01000000\\unc\\NAS\\").records), (std::vector<std::string>{"photos"}));
  // Without a listing the records are not made.
  EXPECT_TRUE(resolve(*list, u"ids\\01000000\\UNC", false).records.empty());

  // Server and share are found ignoring case, but the mapped path takes their spelling from the
  // backup line, because that is the name in the repository. NAS\Photos becomes \\nas\photos,
  // while Holiday\a.jpg stays as typed.
  PathResolution file = resolve(*list, u"ids\\01000000\\UNC\\NAS\\Photos\\Holiday\\a.jpg");
  EXPECT_EQ(file.unc_kind, UncKind::share_path);
  EXPECT_EQ(file.snapshot_path, u"/\\\\nas\\photos\\Holiday\\a.jpg");
  char restic_path[kResticPathCapacity];
  // The conversion turns the backslashes below the share into slashes but keeps those of
  // \\nas\photos, which belong to a single component.
  ASSERT_TRUE(to_restic_path(file.snapshot_path.c_str(), restic_path));
  EXPECT_STREQ(restic_path, "/\\\\nas\\photos/Holiday/a.jpg");
  EXPECT_EQ(resolve(*list, u"ids\\01000000\\UNC\\nas\\photos").snapshot_path, u"/\\\\nas\\photos");

  // Two spellings of one server: listed once, as the first line writes it.
  EXPECT_EQ(names(resolve(*list, u"ids\\02000000\\UNC").records), (std::vector<std::string>{"NAS"}));
  EXPECT_EQ(names(resolve(*list, u"ids\\02000000\\UNC\\nas").records), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(resolve(*list, u"ids\\02000000\\UNC\\nas\\b\\x").snapshot_path, u"/\\\\nas\\b\\x");
}

// A path is mapped when the snapshot holds a matching share line. Otherwise UNC counts as an
// ordinary folder name, and the text behind the snapshot entry passes through as it was.
TEST(UncPaths, LeavesOtherPathsUnchanged) {
  SnapshotListPtr list = share_list();
  struct Case {
    const char16_t* rest;
    const char16_t* snapshot_path;
  } cases[] = {
      {u"ids\\03000000\\UNC\\x\\y", u"\\UNC\\x\\y"},            // no share in the snapshot
      {u"ids\\01000000\\UNC\\other\\photos", u"\\UNC\\other\\photos"},  // a server it does not name
      {u"ids\\01000000\\UNC\\nas\\videos", u"\\UNC\\nas\\videos"},
      {u"ids\\01000000\\C\\Data", u"\\C\\Data"},
      {u"ids\\01000000\\UNCX", u"\\UNCX"},
  };
  for (const Case& c : cases) {
    PathResolution r = resolve(*list, c.rest);
    EXPECT_EQ(r.unc_kind, UncKind::none) << to_utf8(c.rest).value();
    EXPECT_EQ(r.snapshot_path, c.snapshot_path) << to_utf8(c.rest).value();
    EXPECT_TRUE(r.records.empty());
  }
  // A server folder of a server the snapshot does not name.
  EXPECT_EQ(resolve(*list, u"ids\\01000000\\UNC\\other").unc_kind, UncKind::none);
}

TEST(UncPaths, MappedPathTooLongForTheBuffer) {
  SnapshotListPtr list = share_list();
  std::u16string rest = u"ids\\01000000\\UNC\\nas\\photos\\" + std::u16string(1100, u'a');
  // 1100 letters make the call itself fail with invalid_argument, while the 3100 below still
  // return ok with the kind none.
  PathResolution r = resolve(*list, rest, false, ResticStatus::invalid_argument);
  EXPECT_NE(r.unc_kind, UncKind::share_path);
  // A path that has no restic form is left for the listing to fail on.
  std::u16string huge = u"ids\\01000000\\UNC\\nas\\photos\\" + std::u16string(3100, u'a');
  EXPECT_EQ(resolve(*list, huge).unc_kind, UncKind::none);
}

TEST(UncPaths, ListsShareNames) {
  std::string paths = R"("paths":[)";
  // Builds \\s0\share to \\s1029\share, six more than the limit. The text is unescaped twice:
  // eight backslashes in the source are four in the JSON and two in the parsed path.
  for (int i = 0; i < 1030; ++i) paths += (i ? ",\"\\\\\\\\s" : "\"\\\\\\\\s") + std::to_string(i) + "\\\\share\"";
  paths += "]";
  SnapshotListPtr list = parse_list("[" + snapshot_json(make_id("01"), "2024-01-01T00:00:00Z", "pc", paths) + "]");
  const char* id = list->snapshots[0]->id;
  std::vector<std::string> seen;
  // The lambda captures nothing, so it converts to a plain function pointer; the vector travels
  // through the context argument.
  auto sink = [](const char* name, size_t length, void* context) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(name, length);
  };
  EXPECT_EQ(list_share_names(list.get(), id, "/UNC", sink, &seen), kMaxShareLines);  // at most 1024 lines read
  EXPECT_EQ(seen.size(), kMaxShareLines);
  EXPECT_EQ(seen.front(), "s0");
  // A null sink just counts. S7 finds server s7 ignoring case and counts its one share; a path
  // that already names a share, one outside UNC and an unknown snapshot id give 0.
  EXPECT_EQ(list_share_names(list.get(), id, "/UNC/S7", nullptr, nullptr), 1u);
  EXPECT_EQ(list_share_names(list.get(), id, "/UNC/s7/share", nullptr, nullptr), 0u);
  EXPECT_EQ(list_share_names(list.get(), id, "/C", nullptr, nullptr), 0u);
  EXPECT_EQ(list_share_names(list.get(), "0123456789", "/UNC", nullptr, nullptr), 0u);
}

TEST(FolderRecords, AddsWhatFits) {
  FindData records[3];
  // The builder has room for two records although the array has three, so the limit that stops
  // "full" is the builder's own.
  FolderRecordBuilder builder{records, 0, 2, 0};
  add_folder_record(&builder, "\xC3\xA9t\xC3\xA9", 5);
  add_folder_record(&builder, "bad\xFF", 4);                 // does not convert
  add_folder_record(&builder, std::string(260, 'a').c_str(), 260);  // over 259 units
  std::string long_bytes(1040, 'b');
  add_folder_record(&builder, long_bytes.c_str(), long_bytes.size());
  // Set after the first record went in, so both forms are seen: time 0 gives the unknown marker as
  // last write time and 0 as creation time, a real time is stored as it is.
  builder.time = 133500000000000000ull;
  // Exactly 259 units still fit. The refused names before it used no slot, so this one lands in
  // records[1].
  add_folder_record(&builder, std::string(259, 'c').c_str(), 259);
  add_folder_record(&builder, "full", 4);
  ASSERT_EQ(builder.count, 2u);
  EXPECT_EQ(std::u16string(records[0].file_name), u"\u00e9t\u00e9");
  EXPECT_EQ(records[0].attributes, kFolderAttributes);
  EXPECT_EQ(from_file_time(records[0].last_write_time), kUnknownTime);
  EXPECT_EQ(from_file_time(records[0].creation_time), 0u);
  EXPECT_EQ(std::u16string(records[1].file_name), std::u16string(259, u'c'));
  EXPECT_EQ(from_file_time(records[1].creation_time), builder.time);
}

}  // namespace
}  // namespace tarnwick
