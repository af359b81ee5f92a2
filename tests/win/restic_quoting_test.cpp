// Awkward arguments against the real restic.exe: file names and a host name
// with double quotes, backslashes before a quote, a trailing backslash,
// blanks and non-ASCII letters go onto restic's command line through
// quote_argument and must come back from restic exactly as they were given.
// Windows file names cannot hold a double quote, so the files are made with
// `backup --stdin-from-command --stdin-filename`, which takes any name.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "restic/command_line.h"
#include "restic/run.h"
#include "restic_test_support.h"
#include "snapshots/restic_listing.h"
#include "support/json_reader.h"

namespace tarnwick {
namespace {

using namespace testing;

constexpr RunControl kControl{600000};  // a stuck restic fails the test instead of hanging it

const std::u16string kHost = u"my \"host\" ü\\";
// One snapshot each, in this order. The last one has no backslash, so the host can name it.
const std::u16string kNames[] = {u"say \"hi\" Größe\\", u"back\\\\\"slash quote.txt", u"say \"hi\" – Größe.txt"};

struct Fixture {
  std::u16string restic, repository;
  std::u16string password = u"pass \"word\" \\";
  std::vector<std::string> ids;  // per name
  std::string problem;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::u16string quoted(const std::u16string& text) { return quote_argument(text).value_or(u""); }
std::string utf8(const std::u16string& text) { return to_utf8(text).value_or(""); }

// The decoded string member `member` of every JSON line of `text` that has one.
std::vector<std::string> string_members(const std::string& text, const char* member) {
  std::vector<std::string> values;
  for (size_t start = 0; start < text.size();) {
    size_t end = std::min(text.find('\n', start), text.size());
    JsonDocumentPtr document = json_parse_owned(text.data() + start, end - start);
    if (const char* value = json_string(json_member(json_root(document.get()), member))) values.emplace_back(value);
    start = end + 1;
  }
  return values;
}

class Quoting : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Fixture& f = fixture();
    f.restic = real_restic();
    if (f.restic.empty() || !file_exists(f.restic)) return;
    f.repository = temp_folder(u"restic-quoting") + u"\\repo";
    RepositoryAccess access = make_access();
    RunResult result;
    if (run_restic(f.restic.c_str(), &access, u"init", &kControl, &result) != ResticStatus::ok) {
      f.problem = "init: " + utf8(result.message);
      return;
    }
    for (const std::u16string& name : kNames) {
      std::u16string arguments = u"backup --json --stdin-from-command --host " + quoted(kHost) + u" --stdin-filename " +
                                 quoted(name) + u" -- cmd.exe /c echo content";
      std::vector<std::string> ids;
      if (run_restic(f.restic.c_str(), &access, arguments.c_str(), &kControl, &result) == ResticStatus::ok)
        ids = string_members(result.stdout_data, "snapshot_id");
      if (ids.size() != 1) {
        f.problem = "backup of " + utf8(name) + ": " + utf8(result.message);
        return;
      }
      f.ids.push_back(ids[0]);
    }
  }

  static RepositoryAccess make_access() {
    RepositoryAccess access;
    access.repository = fixture().repository.c_str();
    access.password = fixture().password.c_str();
    return access;
  }

  void SetUp() override {
    if (fixture().restic.empty()) GTEST_SKIP() << "TARNWICK_RESTIC_EXE is not set: no real restic.exe to test with";
    ASSERT_EQ(fixture().problem, "");
    access_ = make_access();
  }

  RepositoryAccess access_;
  char16_t message_[512] = u"";
};

TEST_F(Quoting, NamesAndHostComeBackUnchanged) {
  const Fixture& f = fixture();
  for (size_t i = 0; i < std::size(kNames); ++i) {
    RunResult result;
    std::u16string arguments = u"ls --json --no-lock " + *to_utf16(f.ids[i]);
    ASSERT_EQ(run_restic(f.restic.c_str(), &access_, arguments.c_str(), &kControl, &result), ResticStatus::ok);
    EXPECT_EQ(string_members(result.stdout_data, "name"), std::vector<std::string>{utf8(kNames[i])});
    EXPECT_EQ(string_members(result.stdout_data, "hostname"), std::vector<std::string>{utf8(kHost)});
  }
  // The host as a filter argument of its own selects exactly these snapshots.
  RunResult result;
  std::u16string arguments = u"snapshots --json --no-lock --host " + quoted(kHost);
  ASSERT_EQ(run_restic(f.restic.c_str(), &access_, arguments.c_str(), &kControl, &result), ResticStatus::ok);
  JsonDocumentPtr document = json_parse_owned(result.stdout_data.data(), result.stdout_data.size());
  ASSERT_NE(document, nullptr) << result.stdout_data;
  size_t snapshots = 0;
  for (const JsonValue* s = json_root(document.get())->first_child; s != nullptr; s = s->next_sibling) ++snapshots;
  EXPECT_EQ(snapshots, std::size(kNames));
}

// The commands quote the host option as a whole and the file's path inside
// the snapshot; restic finds the file under exactly that name.
TEST_F(Quoting, CommandsReachTheFileByItsName) {
  const Fixture& f = fixture();
  const std::u16string host_path = u"\\" + kNames[2];
  std::string output;
  ASSERT_EQ(find_versions(f.restic.c_str(), &access_, utf8(kHost).c_str(), host_path.c_str(), &kControl, &output,
                          message_, 512),
            ResticStatus::ok)
      << utf8(message_);
  EXPECT_NE(output.find(f.ids[2]), std::string::npos) << output;
  EXPECT_EQ(output.find(f.ids[0]), std::string::npos) << output;

  std::vector<FindData> records;
  bool is_file = false;
  EXPECT_EQ(list_folder(f.restic.c_str(), &access_, f.ids[2].c_str(), host_path.c_str(), &kControl, &records,
                        &is_file, message_, 512),
            ResticStatus::path_not_found);
  EXPECT_TRUE(is_file) << "restic did not find " << utf8(host_path);
  ASSERT_EQ(list_folder(f.restic.c_str(), &access_, f.ids[2].c_str(), u"\\", &kControl, &records, &is_file,
                        message_, 512),
            ResticStatus::ok)
      << utf8(message_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(std::u16string(records[0].file_name), kNames[2]);
}

}  // namespace
}  // namespace tarnwick
