// Recorded restic output cut at every byte, as a restic that dies or a pipe
// that breaks mid-write leaves it: each parser gives its full result only for
// the whole text (or a cut that drops nothing but trailing white space), and
// its failure result for every other cut of a single JSON document. Line
// output (`ls --json`) has no closing mark, so a cut between two lines is a
// shorter listing that the parser cannot tell apart; there it must give a
// leading part of the full listing, and a cut inside a line must fail.
// Each prefix is copied into a heap block of exactly its size, so that
// AddressSanitizer catches any read past the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "restic/output.h"
#include "snapshots/folder_listing.h"
#include "snapshots/snapshot_index.h"
#include "snapshots/snapshot_list.h"
#include "snapshots/versions.h"
#include "support/text.h"

using namespace tarnwick;

namespace {

std::string read_fixture(const std::string& name) {
  std::ifstream file(std::string(TARNWICK_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

bool only_blank(std::string_view rest) { return rest.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Calls `check` with every prefix of `text` (lengths 0 to size), each in a
// block of its own size, and the text cut off.
void for_each_cut(const std::string& text, const std::function<void(std::string_view, std::string_view)>& check) {
  ASSERT_FALSE(text.empty());
  for (size_t n = 0; n <= text.size(); ++n) {
    std::unique_ptr<char[]> block(new char[n == 0 ? 1 : n]);
    std::memcpy(block.get(), text.data(), n);
    SCOPED_TRACE("cut at byte " + std::to_string(n) + " of " + std::to_string(text.size()));
    check(std::string_view(block.get(), n), std::string_view(text).substr(n));
  }
}

// True when the cut split a line: both the part of its line before the cut
// and the part after it hold more than blanks. (A last line that lost only its
// line feed is whole.)
bool cut_inside_line(std::string_view prefix, std::string_view rest) {
  size_t start = prefix.rfind('\n');
  start = start == std::string_view::npos ? 0 : start + 1;
  return !only_blank(prefix.substr(start)) && !only_blank(rest.substr(0, rest.find('\n')));
}

std::vector<std::string> names_of(const std::vector<FindData>& records) {
  std::vector<std::string> names;
  for (const FindData& record : records) names.push_back(to_utf8(record.file_name).value_or("?"));
  return names;
}

bool is_leading_part(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

TEST(TruncatedOutput, SnapshotListIsWholeOrMalformed) {
  for (const char* name : {"snapshots/real_snapshots.json", "snapshots/real_empty.json"}) {
    SCOPED_TRACE(name);
    const std::string text = read_fixture(name);
    SnapshotList* full = nullptr;
    ASSERT_EQ(parse_snapshot_list(text.data(), text.size(), nullptr, &full), SnapshotParse::ok);
    const size_t full_count = snapshot_list_count(full);
    free_snapshot_list(full);
    for_each_cut(text, [&](std::string_view prefix, std::string_view rest) {
      const bool complete = only_blank(rest);
      SnapshotList* list = nullptr;
      const SnapshotParse result = parse_snapshot_list(prefix.data(), prefix.size(), nullptr, &list);
      SnapshotListPtr owned(list);
      if (complete) {
        EXPECT_EQ(result, SnapshotParse::ok);
        EXPECT_EQ(snapshot_list_count(list), full_count);
      } else {
        EXPECT_EQ(result, SnapshotParse::malformed);
        EXPECT_EQ(list, nullptr);
      }
    });
  }
}

TEST(TruncatedOutput, FindOutputIsWholeOrMalformed) {
  struct Case {
    const char* fixture;
    const char* path;
  };
  const Case cases[] = {
      {"snapshot_contents/find_report.json", "/C/Users/me/report.txt"},
      {"snapshot_contents/find_glob.json", "/C/Users/me/Documents/[a]*.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string text = read_fixture(c.fixture);
    VersionList full;
    ASSERT_EQ(parse_find_output(text, c.path, nullptr, nullptr, &full), FindParse::ok);
    for_each_cut(text, [&](std::string_view prefix, std::string_view rest) {
      const bool complete = only_blank(rest);
      VersionList list;
      const FindParse result = parse_find_output(prefix, c.path, nullptr, nullptr, &list);
      if (complete) {
        EXPECT_EQ(result, FindParse::ok);
        EXPECT_EQ(list.versions.size(), full.versions.size());
        EXPECT_EQ(list.snapshots.size(), full.snapshots.size());
      } else {
        EXPECT_EQ(result, FindParse::malformed);
      }
    });
  }
}

TEST(TruncatedOutput, VersionAndRepositoryIdAreWholeOrRejected) {
  const std::string version_text = read_fixture("restic_output/version.json");
  uint32_t full_version = 0;
  ASSERT_TRUE(parse_restic_version(version_text, &full_version));
  for_each_cut(version_text, [&](std::string_view prefix, std::string_view rest) {
      const bool complete = only_blank(rest);
    uint32_t version = 0;
    EXPECT_EQ(parse_restic_version(prefix, &version), complete);
    if (complete) {
      EXPECT_EQ(version, full_version);
    }
  });

  const std::string config_text = read_fixture("restic_output/cat_config.json");
  char full_id[65] = {};
  ASSERT_TRUE(parse_repository_id(config_text, full_id));
  for_each_cut(config_text, [&](std::string_view prefix, std::string_view rest) {
      const bool complete = only_blank(rest);
    char id[65] = {};
    EXPECT_EQ(parse_repository_id(prefix, id), complete);
    if (complete) {
      EXPECT_STREQ(id, full_id);
    }
  });
}

TEST(TruncatedOutput, FolderListingFailsInsideALineAndListsALeadingPartBetweenLines) {
  struct Case {
    const char* fixture;
    const char* folder;
    ResticStatus full_status;
  };
  const Case cases[] = {
      {"snapshot_contents/ls_documents.jsonl", "/C/Users/me/Documents", ResticStatus::ok},
      {"snapshot_contents/ls_whole.jsonl", "/C/Users/me", ResticStatus::ok},
      {"snapshot_contents/ls_empty_folder.jsonl", "/C/Users/me/empty folder", ResticStatus::ok},
      {"snapshot_contents/ls_file.jsonl", "/C/Users/me/report.txt", ResticStatus::path_not_found},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string text = read_fixture(c.fixture);
    std::vector<FindData> full;
    bool full_is_file = false;
    ASSERT_EQ(parse_folder_listing(text, c.folder, &full, &full_is_file), c.full_status);
    const std::vector<std::string> full_names = names_of(full);
    for_each_cut(text, [&](std::string_view prefix, std::string_view rest) {
      const bool complete = only_blank(rest);
      std::vector<FindData> records;
      bool is_file = false;
      const ResticStatus result = parse_folder_listing(prefix, c.folder, &records, &is_file);
      if (complete) {
        EXPECT_EQ(result, c.full_status);
        EXPECT_EQ(names_of(records), full_names);
        EXPECT_EQ(is_file, full_is_file);
      } else if (cut_inside_line(prefix, rest)) {
        EXPECT_EQ(result, ResticStatus::unexpected_output);
        EXPECT_TRUE(records.empty());
      } else {
        // Before the folder's own line the folder is not known yet.
        EXPECT_TRUE(result == ResticStatus::ok || result == ResticStatus::path_not_found) << static_cast<int>(result);
        EXPECT_TRUE(is_leading_part(names_of(records), full_names));
      }
    });
  }
}

// Feeds a prefix line by line the way the output capture does: every line
// feed ends a line, and what follows the last one is delivered at the end.
IndexStatus build_index(std::string_view output, SnapshotIndex* index) {
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    IndexStatus status = index_add_line(index, output.data() + start, end - start);
    if (status != IndexStatus::ok) return status;
    start = end + 1;
  }
  return index_finish(index);
}

TEST(TruncatedOutput, IndexFailsInsideALineAndHoldsALeadingPartBetweenLines) {
  const std::string text = read_fixture("snapshot_contents/ls_whole.jsonl");
  const auto listed = [](const SnapshotIndex* index, const char* folder) {
    std::vector<FindData> records;
    return list_index_folder(index, folder, &records) == ResticStatus::ok ? names_of(records)
                                                                         : std::vector<std::string>{};
  };
  std::unique_ptr<SnapshotIndex, void (*)(SnapshotIndex*)> full(index_create(0), index_free);
  ASSERT_EQ(build_index(text, full.get()), IndexStatus::ok);
  const uint64_t full_count = index_entry_count(full.get());
  const std::vector<std::string> full_documents = listed(full.get(), "/C/Users/me/Documents");
  ASSERT_FALSE(full_documents.empty());

  for_each_cut(text, [&](std::string_view prefix, std::string_view rest) {
      const bool complete = only_blank(rest);
    std::unique_ptr<SnapshotIndex, void (*)(SnapshotIndex*)> index(index_create(0), index_free);
    const IndexStatus result = build_index(prefix, index.get());
    if (complete) {
      EXPECT_EQ(result, IndexStatus::ok);
      EXPECT_EQ(index_entry_count(index.get()), full_count);
      EXPECT_EQ(listed(index.get(), "/C/Users/me/Documents"), full_documents);
    } else if (cut_inside_line(prefix, rest)) {
      EXPECT_EQ(result, IndexStatus::malformed);
    } else {
      EXPECT_EQ(result, IndexStatus::ok);
      EXPECT_LE(index_entry_count(index.get()), full_count);
      EXPECT_TRUE(is_leading_part(listed(index.get(), "/C/Users/me/Documents"), full_documents));
    }
  });
}

}  // namespace
