// Quoting, -o options, the environment block and restic paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "restic/command_line.h"
#include "restic/restic_path.h"
#include "support/text.h"
#include "testing/windows_argv.h"

namespace tarnwick {
namespace {

using testing::split_windows_arguments;

std::u16string u16(std::string_view s) { return *to_utf16(s); }

// "a=1\0b=2\0" + final NUL from c_str().
std::u16string list(std::initializer_list<std::u16string_view> entries) {
  std::u16string out;
  for (auto e : entries) {
    out += e;
    out += u'\0';
  }
  return out;
}

// Splits a block at its NULs until an empty entry marks the end. length() must count that final
// NUL, so an empty block has length 1.
std::vector<std::u16string> entries_of(const EnvironmentBlock& block) {
  std::vector<std::u16string> out;
  const char16_t* p = block.data();
  while (*p) {
    out.emplace_back(p);
    p += out.back().size() + 1;
  }
  EXPECT_EQ(static_cast<size_t>(p - block.data()) + 1, block.length());
  return out;
}

// Backslashes matter only in front of a quote, the closing one included: there each is doubled,
// and an inner quote gets one more. Two backslashes and a quote thus become five backslashes and
// the quote. Splitting the result again must give back exactly the one argument.
TEST(QuoteArgument, FollowsTheWindowsRules) {
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"", u"\"\""},
      {u"plain", u"\"plain\""},
      {u"with blank", u"\"with blank\""},
      {u"C:\\Users\\me\\", u"\"C:\\Users\\me\\\\\""},       // a final backslash is doubled
      {u"a\"b", u"\"a\\\"b\""},                               // an inner quote gets one backslash
      {u"a\\\\\"b", u"\"a\\\\\\\\\\\"b\""},                   // two backslashes + quote: five and the quote
      {u"C:\\a b\\c", u"\"C:\\a b\\c\""},                     // backslashes inside stay alone
      {u"\\\\", u"\"\\\\\\\\\""},
  };
  for (const auto& c : cases) {
    auto quoted = quote_argument(c.in);
    ASSERT_TRUE(quoted);
    EXPECT_EQ(*quoted, c.out);
    // At worst each unit is doubled and two quotes are added, as with two backslashes, which
    // become six units.
    EXPECT_LE(quoted->size(), 2 * c.in.size() + 3);
    EXPECT_EQ(split_windows_arguments(*quoted), std::vector<std::u16string>{c.in});
  }
}

// Entries without a value or an equals sign are skipped; an empty name is passed on. A comma or
// quote calls for two layers: CSV quoting turns b=say "hi" into "b=say ""hi""", then Windows
// quoting puts a backslash before each of those quotes. Without the first layer a CSV reader would
// split a=x,y at the comma.
TEST(BuildOptionArguments, PassesUsableEntriesCsvQuotedWhereNeeded) {
  auto options = list({u"s3.storage-class=STANDARD", u"novalue=", u"noequals", u"a=x,y", u"b=say \"hi\"",
                       u"=v"});
  RepositoryAccess access;
  access.options = options.c_str();
  auto args = build_option_arguments(access);
  ASSERT_TRUE(args);
  EXPECT_EQ(*args,
            u"-o \"s3.storage-class=STANDARD\" -o \"\\\"a=x,y\\\"\" -o \"\\\"b=say \\\"\\\"hi\\\"\\\"\\\"\" "
            u"-o \"=v\" ");
  EXPECT_EQ(split_windows_arguments(*args),
            (std::vector<std::u16string>{u"-o", u"s3.storage-class=STANDARD", u"-o", u"\"a=x,y\"", u"-o",
                                         u"\"b=say \"\"hi\"\"\"", u"-o", u"=v"}));

  RepositoryAccess none;
  EXPECT_EQ(*build_option_arguments(none), u"");
}

TEST(BuildResticEnvironment, LeavesOutInheritedCredentialsWhateverTheirCase) {
  // The first entry begins with an equals sign, the form Windows uses for a drive's current
  // folder, and must pass unchanged. The RESTIC_ names are refused in lower and mixed case too,
  // because Windows ignores case in variable names.
  auto inherited = list({u"=C:=C:\\work", u"PATH=C:\\Windows", u"restic_password=old", u"RESTIC_REPOSITORY_FILE=x",
                         u"Restic_Repository=r", u"RESTIC_PASSWORD_FILE=f", u"RESTIC_PASSWORD_COMMAND=c",
                         u"RESTIC_CACHE_DIR=C:\\cache", u"AWS_PROFILE=p", u"MINIO_X=m"});
  std::u16string password(511, u'p');
  RepositoryAccess access;
  access.repository = u"C:\\repo";
  access.password = password.c_str();
  EnvironmentBlock block;
  ASSERT_TRUE(build_restic_environment(access, inherited.c_str(), block));
  auto entries = entries_of(block);
  EXPECT_EQ(entries, (std::vector<std::u16string>{u"=C:=C:\\work", u"PATH=C:\\Windows", u"RESTIC_CACHE_DIR=C:\\cache",
                                                  u"AWS_PROFILE=p", u"MINIO_X=m", u"RESTIC_REPOSITORY=C:\\repo",
                                                  u"RESTIC_PASSWORD=" + password}));
  // "RESTIC_PASSWORD=" is 16 units, and 16 + 511 = 527, so the long password went through uncut.
  EXPECT_EQ(entries.back().size(), 527u);
}

TEST(BuildResticEnvironment, S3EntriesReplaceInheritedAwsVariables) {
  auto inherited = list({u"aws_profile=p", u"MINIO_ROOT_USER=m", u"RESTIC_AWS_ASSUME_ROLE_ARN=a", u"HOME=h"});
  auto environment = list({u"AWS_ACCESS_KEY_ID=AKIA", u"AWS_DEFAULT_REGION=eu"});
  RepositoryAccess access;
  access.repository = u"s3:https://host/bucket";
  access.password_file = u"C:\\pw.txt";
  access.password_command = u"get-pw";
  access.environment = environment.c_str();
  access.secret_access_key = u"sekrit";
  EnvironmentBlock block;
  ASSERT_TRUE(build_restic_environment(access, inherited.c_str(), block));
  EXPECT_EQ(entries_of(block),
            (std::vector<std::u16string>{u"HOME=h", u"RESTIC_REPOSITORY=s3:https://host/bucket",
                                         u"RESTIC_PASSWORD_FILE=C:\\pw.txt", u"RESTIC_PASSWORD_COMMAND=get-pw",
                                         u"AWS_SECRET_ACCESS_KEY=sekrit", u"AWS_SHARED_CREDENTIALS_FILE=NUL",
                                         u"MINIO_SHARED_CREDENTIALS_FILE=NUL", u"AWS_ACCESS_KEY_ID=AKIA",
                                         u"AWS_DEFAULT_REGION=eu"}));

  // The secret key alone switches the filter on too; nothing at all inherits everything.
  RepositoryAccess key_only;
  // With no location there is no RESTIC_REPOSITORY entry and, as nothing says s3:, no credentials
  // file is set to NUL either. The same block is built again, and its earlier entries must be
  // gone.
  key_only.secret_access_key = u"k";
  ASSERT_TRUE(build_restic_environment(key_only, inherited.c_str(), block));
  EXPECT_EQ(entries_of(block), (std::vector<std::u16string>{u"HOME=h", u"AWS_SECRET_ACCESS_KEY=k"}));
  RepositoryAccess none;
  ASSERT_TRUE(build_restic_environment(none, nullptr, block));
  EXPECT_TRUE(entries_of(block).empty());
  EXPECT_EQ(block.length(), 1u);
}

// Inherited variables restic reads: nothing that filters or changes what it
// reports, no credentials that may be meant for another storage.
TEST(BuildResticEnvironment, InheritedVariablesPassOnlyWhereTheyCannotChangeResultsOrReachAnotherStorage) {
  // Expected for each location below, in this order and with the spelling kept, as restic_cacert
  // shows.
  const std::vector<std::u16string> everywhere = {
      u"PATH=C:\\Windows", u"TMP=C:\\Temp", u"HTTPS_PROXY=http://proxy:3128", u"NO_PROXY=localhost",
      u"RESTIC_CACHE_DIR=C:\\cache", u"restic_cacert=C:\\ca.pem", u"B2_ACCOUNT_ID=b", u"AZURE_ACCOUNT_KEY=a",
      u"GOOGLE_APPLICATION_CREDENTIALS=g.json", u"OS_PASSWORD=o", u"RCLONE_BWLIMIT=1M", u"SSH_AUTH_SOCK=s"};
  // Left out for the s3: locations, and also for the local one as soon as the section brings
  // entries of its own.
  const std::vector<std::u16string> s3 = {u"AWS_ACCESS_KEY_ID=AKIA", u"aws_secret_access_key=s",
                                          u"AWS_SESSION_TOKEN=t", u"AWS_PROFILE=p", u"MINIO_ROOT_USER=m"};
  // RESTIC_CACHE_DIR_OLD starts with a permitted name, so names must be compared whole and not by
  // prefix.
  const std::vector<std::u16string> never = {
      u"RESTIC_HOST=hostA",        u"Restic_Host=hostB",         u"RESTIC_FEATURES=x",
      u"RESTIC_KEY_HINT=abcd",     u"RESTIC_COMPRESSION=max",     u"RESTIC_PACK_SIZE=64",
      u"RESTIC_READ_CONCURRENCY=4", u"RESTIC_PROGRESS_FPS=1",      u"RESTIC_HTTP_USER_AGENT=ua",
      u"RESTIC_TLS_CLIENT_CERT=c", u"RESTIC_REST_USERNAME=u",     u"RESTIC_REST_PASSWORD=p",
      u"RESTIC_AWS_ASSUME_ROLE_ARN=arn", u"RESTIC_FROM_PASSWORD=f", u"RESTIC_CACHE_DIR_OLD=x",
      u"RESTIC_REPOSITORY=r",      u"RESTIC_PASSWORD=pw"};
  std::u16string inherited;
  for (const auto* group : {&everywhere, &s3, &never})
    for (const auto& entry : *group) inherited += entry + u'\0';

  auto section = list({u"AWS_PROFILE=mine"});
  struct Case {
    const char16_t* location;
    const char16_t* environment;
    bool s3_passes;
  } cases[] = {
      {u"C:\\repo", nullptr, true},
      {u"rest:https://backup.example.com/repo", nullptr, true},
      {u"sftp:me@host:/repo", nullptr, true},
      {u"b2:bucket:repo", nullptr, true},
      {u"s3:https://s3.example.com/bucket", nullptr, false},
      {u"s3:s3.amazonaws.com/bucket", nullptr, false},
      {u"C:\\repo", section.c_str(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(to_utf8(c.location)->c_str()));
    RepositoryAccess access;
    access.repository = c.location;
    access.environment = c.environment;
    EnvironmentBlock block;
    ASSERT_TRUE(build_restic_environment(access, inherited.c_str(), block));
    std::vector<std::u16string> expected = everywhere;
    if (c.s3_passes) expected.insert(expected.end(), s3.begin(), s3.end());
    expected.push_back(std::u16string(u"RESTIC_REPOSITORY=") + c.location);
    if (std::u16string_view(c.location).starts_with(u"s3:"))
      expected.insert(expected.end(), {u"AWS_SHARED_CREDENTIALS_FILE=NUL", u"MINIO_SHARED_CREDENTIALS_FILE=NUL"});
    if (c.environment) expected.push_back(u"AWS_PROFILE=mine");  // the section's own stay
    EXPECT_EQ(entries_of(block), expected);
  }
}

// restic's S3 library reads keys from the user's profile when the environment
// gives none: the AWS credentials file and the MinIO client's configuration.
// For an s3: location they are read only when the section names a profile.
TEST(BuildResticEnvironment, S3LocationsReadProfileKeysOnlyWhereTheSectionNamesAProfile) {
  // NUL is the Windows null device, so a variable set to it gives the library an empty file in
  // place of the user's. Naming a profile or a credentials file in the section frees only the AWS
  // variable; the MinIO one is set in each s3: case. The location decides, not the presence of AWS
  // entries: rclone: with a region gets neither.
  struct Case {
    const char16_t* location;
    std::u16string section;
    std::vector<std::u16string> added;  // after RESTIC_REPOSITORY, before the section's entries
  } cases[] = {
      {u"s3:https://minio.example.com/bucket", {}, {u"AWS_SHARED_CREDENTIALS_FILE=NUL", u"MINIO_SHARED_CREDENTIALS_FILE=NUL"}},
      {u"s3:https://minio.example.com/bucket", list({u"AWS_DEFAULT_REGION=eu"}),
       {u"AWS_SHARED_CREDENTIALS_FILE=NUL", u"MINIO_SHARED_CREDENTIALS_FILE=NUL"}},
      {u"s3:s3.amazonaws.com/bucket", list({u"AWS_PROFILE=backup"}), {u"MINIO_SHARED_CREDENTIALS_FILE=NUL"}},
      {u"s3:s3.amazonaws.com/bucket", list({u"AWS_SHARED_CREDENTIALS_FILE=C:\\keys\\aws.ini"}),
       {u"MINIO_SHARED_CREDENTIALS_FILE=NUL"}},
      // Other storages never read these files; rclone reads the AWS file itself when asked to.
      {u"rclone:remote:bucket", list({u"AWS_DEFAULT_REGION=eu"}), {}},
      {u"C:\\repo", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(to_utf8(c.location)->c_str()) + " " + std::string(to_utf8(c.section)->c_str()));
    RepositoryAccess access;
    access.repository = c.location;
    access.environment = c.section.empty() ? nullptr : c.section.c_str();
    EnvironmentBlock block;
    ASSERT_TRUE(build_restic_environment(access, nullptr, block));
    std::vector<std::u16string> expected{std::u16string(u"RESTIC_REPOSITORY=") + c.location};
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    // list() put a NUL after the entry and entries_of returns entries without it, so it is cut off
    // here. This works because each section in the table has at most one entry.
    if (!c.section.empty()) expected.push_back(c.section.substr(0, c.section.size() - 1));
    EXPECT_EQ(entries_of(block), expected);
  }
}

TEST(BuildResticEnvironment, WipeZeroesTheWholeBlock) {
  auto inherited = list({u"RESTIC_PASSWORD=inherited-secret", u"A=b"});
  RepositoryAccess access;
  access.password = u"hunter2";
  EnvironmentBlock block;
  ASSERT_TRUE(build_restic_environment(access, inherited.c_str(), block));
  // Taken before the wipe and read after it, so wipe() has to clear the memory in place and keep
  // it allocated.
  const char16_t* data = block.data();
  // The inherited list with its final NUL, plus the 24 units of RESTIC_PASSWORD=hunter2 and its
  // NUL: 37 + 1 + 24 = 62. The finished block fills only 29 of them, as the inherited password is
  // filtered out, so the check reaches behind the entries.
  size_t whole = inherited.size() + 1 + 24;
  block.wipe();
  for (size_t i = 0; i < whole; ++i) ASSERT_EQ(data[i], 0) << i;
}

// Separators of either kind become single slashes, a leading one is added and a trailing one
// dropped. The form /\\server\share is different: it stays one component with its backslashes, as
// in /\\nas\photos/Holiday/a.jpg, and only what follows is converted. If the server or share is
// not acceptable, its backslashes count as ordinary separators.
TEST(ToResticPath, ConvertsHostPaths) {
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"", "/"},
      {u"\\", "/"},
      {u"\\Users\\\\me\\", "/Users/me"},
      {u"C\\Users/me", "/C/Users/me"},
      {u"\\Bilder\\Größe ü.txt", "/Bilder/Größe ü.txt"},
      {u"/\\\\nas\\photos\\Holiday\\a.jpg", "/\\\\nas\\photos/Holiday/a.jpg"},
      {u"/\\\\nas\\photos", "/\\\\nas\\photos"},
      {u"/\\\\nas\\...\\x", "/nas/.../x"},  // a share of dots only is no share
      {u"/\\\\n:s\\share\\x", "/n:s/share/x"},  // nor one with a colon in the server
      {u"\\\\nas\\photos", "/nas/photos"},  // without the leading slash: an ordinary path
  };
  for (const auto& c : cases) {
    char out[kResticPathCapacity];
    ASSERT_TRUE(to_restic_path(c.in.c_str(), out)) << c.out;
    EXPECT_EQ(std::string(out), c.out);
  }
  char out[kResticPathCapacity];
  EXPECT_TRUE(to_restic_path(nullptr, out));
  EXPECT_STREQ(out, "/");
}

TEST(ToResticPath, RefusesWhatDoesNotFit) {
  char out[kResticPathCapacity];
  // The backslash becomes "/" and 3071 letters follow, which makes the full 3072 bytes. The next
  // path has no separator of its own, so the added slash takes it one byte over.
  EXPECT_TRUE(to_restic_path((u"\\" + std::u16string(3071, u'a')).c_str(), out));
  EXPECT_EQ(std::string(out).size(), 3072u);
  EXPECT_FALSE(to_restic_path(std::u16string(3072, u'a').c_str(), out));          // "/" + 3072
  EXPECT_FALSE(to_restic_path((u"\\" + std::u16string(1536, u'ä')).c_str(), out));  // 3073 bytes of UTF-8
  // An unpaired surrogate has no UTF-8 form, so the path is refused rather than written with a
  // substitute.
  const char16_t lone_surrogate[] = {u'a', 0xD800, 0};
  EXPECT_FALSE(to_restic_path(lone_surrogate, out));
  // Dot components, whichever separator writes them (restic would resolve them).
  for (const char16_t* dots : {u"\\a\\..\\b", u"\\nosuch/../data/secret.txt", u"a/./b", u"\\..", u"/.",
                               u"/\\\\nas\\photos\\..\\x", u"a\\../"})
    EXPECT_FALSE(to_restic_path(dots, out)) << to_utf8(dots).value_or("");
  // Only components that are exactly one or two dots are refused; three dots, and names that
  // merely begin or end with dots, go through.
  ASSERT_TRUE(to_restic_path(u"\\..a\\.b.\\...", out));
  EXPECT_STREQ(out, "/..a/.b./...");
}

// A shortened ID counts too, down to one digit, in upper or lower case; 64 digits are the length
// of a SHA-256 hash in hex. Null and empty are refused, so an unset ID cannot pass.
TEST(IsSnapshotId, AcceptsOneToSixtyFourHexDigits) {
  EXPECT_TRUE(is_snapshot_id("a"));
  EXPECT_TRUE(is_snapshot_id("0123456789abcdefABCDEF"));
  EXPECT_TRUE(is_snapshot_id(std::string(64, 'f').c_str()));
  EXPECT_FALSE(is_snapshot_id(std::string(65, 'f').c_str()));
  EXPECT_FALSE(is_snapshot_id("abcg"));
  EXPECT_FALSE(is_snapshot_id(""));
  EXPECT_FALSE(is_snapshot_id(nullptr));
}

}  // namespace
}  // namespace tarnwick
