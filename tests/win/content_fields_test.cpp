// The columns: every field for each kind of entry (repository folder,
// snapshot entry of every view, file and folder of a cached index, versions
// folder entry), read from the listing cache only; the field table and the
// default column set as the host reads them; long texts cut at a character
// boundary within the host's buffer.
#include "plugin/content_fields.h"
#include "plugin/listed_records.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "config/settings.h"
#include "plugin/shared_listing.h"
#include "plugin/wfx_interface.h"
#include "snapshots/listing_cache.h"
#include "snapshots/versions.h"
#include "support/text.h"
#include "support/win_util.h"

namespace tarnwick {
namespace {

constexpr char kNewId[] = "aaaa1111bbbb2222cccc3333dddd4444eeee5555ffff6666aaaa7777bbbb8888";
constexpr char kOldId[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr char kRepositoryId[] = "5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed";

// Two snapshots of host "pc": the newer with a summary and every text field,
// the older as an old restic wrote it (no summary, tags, parent or version).
std::string snapshots_json(const std::string& tags_json = R"(["daily","work"])") {
  return std::string(R"([{"time":"2024-03-01T14:05:09.123+01:00","tree":"t","paths":["C:\\Users\\ann","D:\\data"],)") +
         R"("hostname":"pc","username":"ann","tags":)" + tags_json + R"(,"program_version":"restic 0.18.0",)" +
         R"("parent":")" + kOldId + R"(","summary":{"files_new":1,"files_changed":2,"files_unmodified":3,)" +
         R"("dirs_new":4,"dirs_changed":5,"dirs_unmodified":6,"data_added":7,"data_added_packed":8,)" +
         R"("total_files_processed":42,"total_bytes_processed":123456789},"id":")" + kNewId + R"("},)" +
         R"({"time":"2023-12-24T08:00:00Z","tree":"t","paths":["C:\\Users\\ann"],"hostname":"pc","id":")" + kOldId +
         R"("}])";
}

Repository repository() {
  Repository r;
  r.alias = u"Repo";
  r.location = u"rest:https://ann:secret@backup.example/repo";
  return r;
}

void store_snapshots(const std::string& json) {
  SnapshotList* list = nullptr;
  ASSERT_EQ(parse_snapshot_list(json.data(), json.size(), kDefaultTimeFormat, &list), SnapshotParse::ok);
  store_list(repository(), kDefaultTimeFormat, list, current_generation());
}

// The whole snapshot kNewId: /C, /C/a.txt (5 bytes), /C/sub.
void store_index() {
  SnapshotIndex* index = index_create(0);
  for (std::string line : {
           R"({"name":"C","type":"dir","path":"/C","mtime":"2024-02-01T10:00:00Z","message_type":"node"})",
           R"({"name":"a.txt","type":"file","path":"/C/a.txt","size":5,"mtime":"2024-02-02T10:20:30+02:00","message_type":"node"})",
           R"({"name":"sub","type":"dir","path":"/C/sub","message_type":"node"})",
       })
    ASSERT_EQ(index_add_line(index, line.data(), line.size()), IndexStatus::ok);
  ASSERT_EQ(index_finish(index), IndexStatus::ok);
  ListingCache& cache = listing_cache();
  ExclusiveGuard guard(cache.lock);
  install_index(*add_index_slot(*find_or_add_repository_cache(repository()), kNewId), OwnedSnapshotIndex(index));
}

// restic find's answer for /C/b.txt: one version in both snapshots (the
// entry names the newer), one more in the newer only... here: two versions.
std::string find_answer() {
  auto element = [](const char* id, const char* mtime, const char* size) {
    return std::string(R"({"matches":[{"path":"/C/b.txt","type":"file","mtime":")") + mtime + R"(","size":)" + size +
           R"(}],"hits":1,"snapshot":")" + id + R"("})";
  };
  return "[" + element(kOldId, "2023-12-01T09:00:00-05:00", "10") + "," +
         element(kNewId, "2024-02-20T12:00:00+01:00", "20") + "]";
}

std::string version_name(size_t index) {
  VersionList versions;
  EXPECT_EQ(parse_find_output(find_answer(), "/C/b.txt", kNewId, kDefaultTimeFormat, &versions), FindParse::ok);
  return versions.versions.at(index).name;
}

std::atomic<int> folder_listings{0};
ResticStatus counting_lister(const char16_t*, const RepositoryAccess*, const char*, const char16_t*,
                             const RunControl*, CompactRecords*, bool*, char16_t*, size_t, size_t) noexcept {
  ++folder_listings;
  return ResticStatus::restic_failed;
}

using Expected = std::variant<std::monostate, std::u16string, int64_t, uint64_t /* FILETIME */>;

struct Case {
  std::u16string path;
  ContentField field;
  Expected expected;
};

std::u16string u16(const std::string& utf8) { return to_utf16(utf8).value(); }

uint64_t filetime_of(const char* rfc3339) {
  Timestamp time;
  EXPECT_TRUE(parse_timestamp(rfc3339, &time));
  return time.utc_filetime;
}

class ContentFields : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    appdata_ = std::wstring(temp) + L"tarnwick-columns-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(appdata_.c_str(), nullptr);
    CreateDirectoryW((appdata_ + L"\\Morvent").c_str(), nullptr);
    SetEnvironmentVariableW(L"APPDATA", appdata_.c_str());
    std::string ini = "[Repositories]\r\nRepo=rest:https://ann:secret@backup.example/repo\r\nOther=C:\\other\r\n";
    UniqueFileHandle file(CreateFileW((appdata_ + L"\\Morvent\\Tarnwick.ini").c_str(), GENERIC_WRITE, 0, nullptr,
                                      CREATE_ALWAYS, 0, nullptr));
    DWORD written;
    WriteFile(file.get(), ini.data(), static_cast<DWORD>(ini.size()), &written, nullptr);
    forget_all_listings();
    folder_listings = 0;
    set_folder_lister(counting_lister);
  }
  void TearDown() override {
    set_folder_lister(nullptr);
    forget_all_listings();
  }

  // The value as the host reads it from a buffer of its size.
  static Expected value(const std::u16string& path, ContentField field, int unit = 0) {
    alignas(8) unsigned char buffer[2049];
    std::memset(buffer, 0x55, sizeof buffer);
    int type = content_value(path.c_str(), static_cast<int>(field), unit, buffer, sizeof buffer, true);
    switch (type) {
      case kFieldStringW: return std::u16string(reinterpret_cast<const char16_t*>(buffer));
      case kFieldNumeric64: {
        int64_t number;
        std::memcpy(&number, buffer, sizeof number);
        return number;
      }
      case kFieldDateTime: {
        uint64_t time;
        std::memcpy(&time, buffer, sizeof time);
        return time;
      }
      default: EXPECT_EQ(type, kValueEmpty) << *to_utf8(path); return std::monostate{};
    }
  }

  static void check(const std::vector<Case>& cases) {
    for (const Case& c : cases)
      EXPECT_EQ(value(c.path, c.field), c.expected) << *to_utf8(c.path) << " field " << static_cast<int>(c.field);
  }

  static void expect_all_empty(const std::u16string& path) {
    for (int field = 0; field < static_cast<int>(ContentField::count); ++field)
      EXPECT_EQ(value(path, static_cast<ContentField>(field)), Expected{}) << *to_utf8(path) << " field " << field;
  }

  std::wstring appdata_;
};

TEST_F(ContentFields, TheFieldTableIsWhatTheHostReads) {
  struct Field {
    const char* name;
    const char* units;
    int type;
  };
  const Field expected[] = {
      {"Time", "", kFieldStringW},        {"Date", "", kFieldDateTime},
      {"Snapshot time", "", kFieldStringW}, {"Id", "", kFieldStringW},
      {"Short id", "", kFieldStringW},    {"Host", "", kFieldStringW},
      {"Tags", "", kFieldStringW},        {"Paths", "", kFieldStringW},
      {"Size", "bytes|kbytes|mbytes|gbytes", kFieldNumeric64},
      {"Files", "", kFieldNumeric64},     {"Parent", "", kFieldStringW},
      {"Program version", "", kFieldStringW}, {"Attributes", "", kFieldStringW},
      {"Location", "", kFieldStringW},    {"Snapshot count", "", kFieldNumeric64},
      {"Repository id", "", kFieldStringW},
  };
  int index = 0;
  for (const Field& field : expected) {
    char name[256], units[256];
    EXPECT_EQ(content_supported_field(index, name, units, 256), field.type) << index;
    EXPECT_STREQ(name, field.name);
    EXPECT_STREQ(units, field.units);
    // The host's column formulas split at '.', '(' and '{'.
    EXPECT_EQ(std::strpbrk(name, ".({"), nullptr) << name;
    ++index;
  }
  char name[256], units[256];
  EXPECT_EQ(content_supported_field(index, name, units, 256), kFieldNoMoreFields);
  EXPECT_EQ(content_supported_field(-1, name, units, 256), kFieldNoMoreFields);
  EXPECT_EQ(content_default_sort_order(static_cast<int>(ContentField::date)), kSortDescending);
  EXPECT_EQ(content_default_sort_order(static_cast<int>(ContentField::host)), kSortAscending);
  // A field the table does not have.
  alignas(8) unsigned char buffer[64];
  EXPECT_EQ(content_value(u"\\Repo", index, 0, buffer, sizeof buffer, true), kValueNoSuchField);
}

// The default view read the way the host reads it: items between the two
// characters "\n"; each column names a field (and a unit of it) of the table;
// one width per column plus the host's name and extension columns.
TEST_F(ContentFields, DefaultViewNamesFieldsOfTheTable) {
  char16_t contents[4097], headers[4097], widths[4097], options[4097];
  ASSERT_TRUE(content_default_view(contents, headers, widths, options, 4096));
  auto split = [](std::u16string text, std::u16string_view separator) {
    std::vector<std::u16string> items;
    for (size_t at; (at = text.find(separator)) != std::u16string::npos; text.erase(0, at + separator.size()))
      items.push_back(text.substr(0, at));
    items.push_back(text);
    return items;
  };
  std::vector<std::u16string> columns = split(contents, u"\\n");
  std::vector<std::u16string> titles = split(headers, u"\\n");
  EXPECT_EQ(titles, (std::vector<std::u16string>{u"Time", u"Host", u"Tags", u"Size", u"Id"}));
  ASSERT_EQ(columns.size(), titles.size());
  EXPECT_EQ(split(widths, u",").size(), columns.size() + 2);
  for (const std::u16string& column : columns) {
    ASSERT_TRUE(column.starts_with(u"[=<fs>.") && column.ends_with(u"]")) << *to_utf8(column);
    std::vector<std::u16string> parts = split(column.substr(7, column.size() - 8), u".");
    bool found = false;
    for (int field = 0; field < static_cast<int>(ContentField::count); ++field) {
      char name[256], units[256];
      (void)content_supported_field(field, name, units, 256);
      if (parts[0] != u16(name)) continue;
      found = true;
      if (parts.size() > 1) {
        EXPECT_NE(std::string(units).find(*to_utf8(parts[1])), std::string::npos);
      }
    }
    EXPECT_TRUE(found) << *to_utf8(column);
  }
  EXPECT_FALSE(content_default_view(contents, headers, widths, options, 10));  // too small: nothing promised
}

TEST_F(ContentFields, SnapshotEntriesOfEveryViewShowTheirSnapshot) {
  store_snapshots(snapshots_json());
  const std::u16string entries[] = {
      u"\\Repo\\snapshots\\2024-03-01_14-05-09", u"\\repo\\ids\\aaaa1111",
      u"\\Repo\\hosts\\pc\\2024-03-01_14-05-09",  u"\\Repo\\tags\\work\\2024-03-01_14-05-09\\",
      u"\\Repo\\snapshots\\latest",               u"\\Repo\\tags\\daily\\latest \u2192 aaaa1111",
      u"\\Repo\\snapshots\\latest \u2192 2024-03-01_14-05-09",
  };
  for (const std::u16string& entry : entries) {
    check({
        {entry, ContentField::time, u"2024-03-01 14:05:09 +0100"},
        {entry, ContentField::snapshot_time, u"2024-03-01 14:05:09 +0100"},
        {entry, ContentField::date, filetime_of("2024-03-01T14:05:09.123+01:00")},
        {entry, ContentField::id, u16(kNewId)},
        {entry, ContentField::short_id, u"aaaa1111"},
        {entry, ContentField::host, u"pc"},
        {entry, ContentField::tags, u"daily, work"},
        {entry, ContentField::paths, u"C:\\Users\\ann, D:\\data"},
        {entry, ContentField::size, int64_t{123456789}},
        {entry, ContentField::files, int64_t{42}},
        {entry, ContentField::parent, u16(kOldId)},
        {entry, ContentField::program_version, u"restic 0.18.0"},
        {entry, ContentField::attributes, u"DR"},
        {entry, ContentField::location, {}},
        {entry, ContentField::snapshot_count, {}},
    });
  }
  // What an old restic did not record stays empty.
  const std::u16string old = u"\\Repo\\snapshots\\2023-12-24_08-00-00";
  check({
      {old, ContentField::time, u"2023-12-24 08:00:00 +0000"},
      {old, ContentField::host, u"pc"},
      {old, ContentField::tags, {}},
      {old, ContentField::size, {}},
      {old, ContentField::files, {}},
      {old, ContentField::parent, {}},
      {old, ContentField::program_version, {}},
  });
  EXPECT_EQ(value(u"\\Repo\\snapshots\\2024-03-01_14-05-09", ContentField::size, 2), Expected{int64_t{117}});
  // Folders of the views are dated by their newest snapshot; the summary
  // files show what the repository folder's listing gave.
  for (const char16_t* folder : {u"\\Repo\\snapshots", u"\\Repo\\hosts\\pc", u"\\Repo\\tags\\work\\"}) {
    check({
        {folder, ContentField::time, u"2024-03-01 13:05:09 +0000"},
        {folder, ContentField::attributes, u"DR"},
        {folder, ContentField::host, {}},
        {folder, ContentField::size, {}},
    });
  }
  expect_all_empty(u"\\Repo\\snapshots.csv");
  std::vector<FindData> root(1);
  clear_find_data(root[0]);
  copy_truncated(root[0].file_name, 260, u"snapshots.csv");
  root[0].attributes = kFileAttributes;
  set_find_data_size(root[0], 564);
  set_find_data_time(root[0], filetime_of("2026-12-16T11:31:00Z"));
  remember_listing(u"Repo", u"\\Repo", current_generation(), root);
  check({
      {u"\\Repo\\snapshots.csv", ContentField::size, int64_t{564}},
      {u"\\Repo\\snapshots.csv", ContentField::time, u"2026-12-16 11:31:00 +0000"},
      {u"\\Repo\\snapshots.csv", ContentField::host, {}},
  });
  forget_listed_records();
}

TEST_F(ContentFields, RepositoryFolderShowsItsMaskedLocationAndWhatIsCached) {
  check({
      {u"\\Repo", ContentField::location, u"rest:https://***@backup.example/repo"},
      {u"\\Repo", ContentField::snapshot_count, {}},
      {u"\\Repo", ContentField::repository_id, {}},
      {u"\\Repo", ContentField::host, {}},
      {u"\\Other\\", ContentField::location, u"C:\\other"},
  });
  store_snapshots(snapshots_json());
  store_repository_id(repository(), kRepositoryId, 1, current_generation());
  check({
      {u"\\repo", ContentField::snapshot_count, int64_t{2}},
      {u"\\Repo", ContentField::repository_id, u16(kRepositoryId)},
      {u"\\Other", ContentField::snapshot_count, {}},
  });
}

TEST_F(ContentFields, EntriesInsideASnapshotShowWhatTheCachedIndexHolds) {
  store_snapshots(snapshots_json());
  const std::u16string top = u"\\Repo\\snapshots\\2024-03-01_14-05-09";
  expect_all_empty(top + u"\\C\\a.txt");  // no index read yet
  store_index();
  check({
      {top + u"\\C\\a.txt", ContentField::time, u"2024-02-02 08:20:30 +0000"},
      {top + u"\\C\\a.txt", ContentField::date, filetime_of("2024-02-02T10:20:30+02:00")},
      {top + u"\\C\\a.txt", ContentField::size, int64_t{5}},
      {top + u"\\C\\a.txt", ContentField::attributes, u"R"},
      {top + u"\\C\\a.txt", ContentField::host, {}},
      {top + u"\\C\\a.txt", ContentField::id, {}},
      {top + u"\\C", ContentField::time, u"2024-02-01 10:00:00 +0000"},
      {top + u"\\C", ContentField::size, {}},
      {top + u"\\C", ContentField::attributes, u"DR"},
      {top + u"\\C\\sub", ContentField::time, {}},
      {top + u"\\C\\sub", ContentField::attributes, u"DR"},
      {top + u"\\C\\A.TXT", ContentField::size, {}},
      {top + u"\\C\\missing", ContentField::attributes, {}},
  });
  // The older snapshot has no index.
  expect_all_empty(u"\\Repo\\snapshots\\2023-12-24_08-00-00\\C\\a.txt");
}

// Before the background read is done, a folder's entries show what its
// listing handed the host, until the repository's listings are forgotten.
TEST_F(ContentFields, EntriesOfAFolderJustListedShowItsRecords) {
  store_snapshots(snapshots_json());
  const std::u16string folder = u"\\Repo\\snapshots\\2024-03-01_14-05-09\\C";
  std::vector<FindData> records(2);
  clear_find_data(records[0]);
  copy_truncated(records[0].file_name, 260, u"z.txt");
  records[0].attributes = kFileAttributes;
  set_find_data_size(records[0], 0x100000005ull);
  set_find_data_time(records[0], filetime_of("2024-02-02T10:20:30Z"));
  clear_find_data(records[1]);
  copy_truncated(records[1].file_name, 260, u"new folder");
  records[1].attributes = kFolderAttributes;
  set_find_data_time(records[1], 0);
  remember_listing(u"Repo", folder + u"\\", current_generation(), records);
  check({
      {folder + u"\\z.txt", ContentField::size, int64_t{0x100000005}},
      {folder + u"\\z.txt", ContentField::time, u"2024-02-02 10:20:30 +0000"},
      {folder + u"\\z.txt", ContentField::date, filetime_of("2024-02-02T10:20:30Z")},
      {folder + u"\\z.txt", ContentField::attributes, u"R"},
      {folder + u"\\z.txt", ContentField::host, {}},
      {folder + u"\\new folder", ContentField::attributes, u"DR"},
      {folder + u"\\new folder", ContentField::time, {}},
      {folder + u"\\new folder", ContentField::size, {}},
      {folder + u"\\Z.txt", ContentField::size, {}},
      {u"\\Repo\\snapshots\\2023-12-24_08-00-00\\C\\z.txt", ContentField::size, {}},
  });
  forget_repository_listings(u"Repo");
  EXPECT_EQ(value(folder + u"\\z.txt", ContentField::size), Expected{});
  forget_listed_records();
}

TEST_F(ContentFields, VersionsFolderEntriesShowTheVersionAndItsSnapshot) {
  store_snapshots(snapshots_json());
  const std::u16string file = u"\\Repo\\snapshots\\2024-03-01_14-05-09\\C\\b.txt";
  expect_all_empty(file + u"\\" + u16(version_name(0)));  // not searched yet
  store_find_output(repository(), version_cache_key("pc", "/C/b.txt"), find_answer(), current_generation());
  const std::u16string older = file + u"\\" + u16(version_name(0));
  const std::u16string newer = file + u"\\" + u16(version_name(1));
  check({
      {older, ContentField::time, u"2023-12-01 14:00:00 +0000"},
      {older, ContentField::size, int64_t{10}},
      {older, ContentField::attributes, u"R"},
      {older, ContentField::id, u16(kOldId)},
      {older, ContentField::short_id, u"01234567"},
      {older, ContentField::host, u"pc"},
      {older, ContentField::snapshot_time, u"2023-12-24 08:00:00 +0000"},
      {older, ContentField::tags, {}},
      {newer, ContentField::date, filetime_of("2024-02-20T12:00:00+01:00")},
      {newer, ContentField::size, int64_t{20}},
      {newer, ContentField::id, u16(kNewId)},
      {newer, ContentField::snapshot_time, u"2024-03-01 14:05:09 +0100"},
      {file + u"\\no such version", ContentField::size, {}},
  });
}

// Other repositories, unknown names and paths outside the grammar are empty,
// and asking never runs restic nor starts a background read.
TEST_F(ContentFields, UnknownPathsAreEmptyAndNothingRuns) {
  store_snapshots(snapshots_json());
  for (const char16_t* path : {
           u"\\", u"\\Other\\snapshots\\2024-03-01_14-05-09", u"\\Unknown\\snapshots\\2024-03-01_14-05-09",
           u"\\Unknown", u"\\Repo\\snapshots\\2024-03-01_14-05-10", u"\\Repo\\ids\\ffffffff",
           u"\\Repo\\snapshots\\2024-03-01_14-05-09\\C\\a.txt", u"\\Repo\\nothing",
           u"\\Repo\\snapshots\\2024-03-01_14-05-09\\C\\b.txt\\x",
       })
    expect_all_empty(path);
  alignas(8) unsigned char buffer[16];
  EXPECT_EQ(content_value(nullptr, 0, 0, buffer, sizeof buffer, true), kValueEmpty);
  EXPECT_EQ(content_value(u"\\Repo\\snapshots\\latest", 0, 0, nullptr, 16, true), kValueEmpty);
  // A number or a time needs eight bytes.
  EXPECT_EQ(content_value(u"\\Repo\\snapshots\\latest", static_cast<int>(ContentField::size), 0, buffer, 7, true),
            kValueEmpty);
  EXPECT_EQ(folder_listings.load(), 0);
  EXPECT_EQ(listing_cache().reads_running.load(), 0u);
  ExclusiveGuard guard(listing_cache().lock);
  for (const RepositoryCache& entry : listing_cache().repositories) EXPECT_TRUE(entry.index_slots.empty());
}

// A tag list longer than the host's buffer is cut between characters: never
// half a surrogate pair, always terminated inside the buffer.
TEST_F(ContentFields, LongTagListsAreCutAtACharacterBoundary) {
  std::string tags = "[";
  std::string shown;
  for (int i = 0; i < 400; ++i) {
    std::string tag = "t\xF0\x9F\x93\xA6" + std::to_string(i);  // t, U+1F4E6, a number
    tags += (i ? "," : "") + ("\"" + tag + "\"");
    shown += (i ? ", " : "") + tag;
  }
  store_snapshots(snapshots_json(tags + "]"));
  const std::u16string full = u16(shown);
  const std::u16string path = u"\\Repo\\snapshots\\latest";
  const int tags_field = static_cast<int>(ContentField::tags);
  for (int capacity : {2049, 2048, 64, 9, 8, 7, 4, 3, 2}) {
    std::vector<unsigned char> buffer(static_cast<size_t>(capacity) + 16, 0x55);
    ASSERT_EQ(content_value(path.c_str(), tags_field, 0, buffer.data(), capacity, true), kFieldStringW) << capacity;
    std::u16string text(reinterpret_cast<const char16_t*>(buffer.data()));
    EXPECT_LE((text.size() + 1) * 2, static_cast<size_t>(capacity)) << capacity;
    EXPECT_TRUE(full.starts_with(text)) << capacity;
    EXPECT_GE(text.size() + 2, static_cast<size_t>(capacity) / 2 - 1) << capacity;  // cut no more than a pair
    if (!text.empty()) {
      EXPECT_FALSE(text.back() >= 0xD800 && text.back() <= 0xDBFF) << capacity;
    }
    EXPECT_EQ(buffer[static_cast<size_t>(capacity)], 0x55) << capacity;  // nothing written past the buffer
  }
  // ANSI text: whole characters, the terminator inside the buffer.
  for (int capacity : {2049, 10, 1}) {
    std::vector<char> buffer(static_cast<size_t>(capacity) + 16, 0x55);
    ASSERT_EQ(content_value(path.c_str(), tags_field, 0, buffer.data(), capacity, false), kFieldString);
    std::string text(buffer.data());
    EXPECT_LT(text.size(), static_cast<size_t>(capacity));
    EXPECT_EQ(buffer[static_cast<size_t>(capacity)], 0x55);
    if (capacity > 1) {
      EXPECT_TRUE(text.starts_with("t")) << text;
    }
  }
}

}  // namespace
}  // namespace tarnwick
