// The checks of [Repository: alias] sections, through a whole INI load so
// that the reader's quote handling takes part.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/repository_section.h"
#include "support/text.h"
#include "testing/fake_config_system.h"

namespace tarnwick {
namespace {

using testing::FakeConfigSystem;

constexpr const char16_t* kIni = u"C:\\Cfg\\Tarnwick.ini";

FakeConfigSystem machine() {
  FakeConfigSystem system;
  system.folder = u"C:\\Plugin";
  // finder.exe lies in the last PATH entry, behind a relative one, an empty one and a quoted one,
  // so the search has to get past all of them. quoted.exe is found only when the quotes around its
  // folder are taken off.
  system.variables[u"PATH"] = u"relative;;\"C:\\Quoted Dir\";C:\\Tools";
  for (const char16_t* file : {u"C:\\Plugin\\pw.txt", u"C:\\Plugin\\tools/pw2.txt", u"C:\\Plugin\\get-pass.exe",
                               u"C:\\Tools\\finder.exe", u"C:\\Quoted Dir\\quoted.exe",
                               u"C:\\Program Files\\Pass Tool\\get.exe", u"C:\\Secrets\\aws.ini"})
    system.add_file(file);
  return system;
}

std::string narrow(std::u16string_view text) { return to_utf8(text).value_or("(invalid)"); }

std::string joined(const NameValueList& list) {
  std::string result;
  for (std::u16string_view entry : list.entries()) result += (result.empty() ? "" : "|") + narrow(entry);
  return result;
}

// What one section yields, in comparable form. Fields a case leaves out are empty and are compared
// too, so each case also states that nothing else was stored and, where unusable is left out, that
// no problem was reported.
struct Outcome {
  std::string password_file, password_command, environment, options, unusable;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{file=" << o.password_file << ", command=" << o.password_command << ", env=" << o.environment
      << ", options=" << o.options << ", unusable=" << o.unusable << "}";
}

// Puts the lines into the section of the only repository, Home, loads the file and copies the
// results out as UTF-8, since settings ends with this call. at(0) throws if no repository was
// read, so such a load cannot pass as an empty outcome.
Outcome load_section(const std::string& lines) {
  FakeConfigSystem system = machine();
  system.add_file(kIni, "[Repositories]\nHome=C:\\Backup\n[Repository: Home]\n" + lines + "\n");
  Settings settings;
  EXPECT_TRUE(parse_settings(system, kIni, settings));
  const Repository& r = settings.repositories.at(0);
  return {narrow(r.PasswordFile), narrow(r.PasswordCommand), joined(r.environment), joined(r.options),
          narrow(r.unusable)};
}

// Problem texts begin with the setting as it is to be shown, which is not always as typed: callers
// pass a masked value or the resolved path where the loader reports those.
std::string problem(const std::string& key_value, const std::string& detail) {
  return key_value + " (set in [Repository: Home] of C:\\Cfg\\Tarnwick.ini) " + detail;
}

// Used for \pw.txt, which lacks a drive, and C:pw.txt, which lacks the root: both would change
// meaning with the current drive or folder.
const std::string kDepends =
    "depends on the current drive or folder. Use a full path or a path relative to the plugin folder.";
const std::string kProgramDepends =
    "starts with a program that depends on the current drive or folder. Use its full path, or a bare name found "
    "in PATH.";

struct SectionCase {
  std::string lines;
  Outcome expected;
};

TEST(RepositorySection, PasswordFile) {
  // At 1024 characters the value alone exceeds the 511 units kept of a problem, so the expected
  // text is only its beginning and the words "is too long." are cut off.
  const std::string long_value(1024, 'p');
  // A relative value is joined to the plugin folder with its separators as written, and the file
  // must exist. Variables are not expanded: %APPDATA% becomes a folder name under C:\Plugin.
  const std::vector<SectionCase> cases = {
      {"PasswordFile=pw.txt", {"C:\\Plugin\\pw.txt"}},
      {"passwordfile = tools/pw2.txt", {"C:\\Plugin\\tools/pw2.txt"}},
      {"PasswordFile=\"C:\\Plugin\\pw.txt\"", {"C:\\Plugin\\pw.txt"}},
      {"PasswordFile=\\pw.txt", {.unusable = problem("PasswordFile=\\pw.txt", kDepends)}},
      {"PasswordFile=C:pw.txt", {.unusable = problem("PasswordFile=C:pw.txt", kDepends)}},
      {"PasswordFile=C:\\Missing.txt",
       {.unusable = problem("PasswordFile=C:\\Missing.txt", "does not exist or is not a file: C:\\Missing.txt")}},
      {"PasswordFile=nothere.txt",
       {.unusable = problem("PasswordFile=nothere.txt",
                            "does not exist or is not a file: C:\\Plugin\\nothere.txt")}},
      {"PasswordFile=" + long_value, {.unusable = problem("PasswordFile=" + long_value, "is too long.").substr(0, 511)}},
      {"PasswordFile=%APPDATA%\\pw.txt",
       {.unusable = problem("PasswordFile=%APPDATA%\\pw.txt",
                            "does not exist or is not a file: C:\\Plugin\\%APPDATA%\\pw.txt")}},
      // The first occurrence counts, even when it was rejected; an empty one still counts.
      {"PasswordFile=C:\\Missing.txt\nPasswordFile=pw.txt",
       {.unusable = problem("PasswordFile=C:\\Missing.txt", "does not exist or is not a file: C:\\Missing.txt")}},
      {"PasswordFile=\nPasswordFile=pw.txt", {}},
  };
  for (const SectionCase& c : cases) EXPECT_EQ(load_section(c.lines), c.expected) << c.lines;
}

TEST(RepositorySection, PasswordFileWithoutPluginFolder) {
  FakeConfigSystem system = machine();
  system.folder.clear();
  system.add_file(kIni, "[Repositories]\nHome=C:\\Backup\n[Repository: Home]\nPasswordFile=pw.txt\n");
  Settings settings;
  ASSERT_TRUE(parse_settings(system, kIni, settings));
  EXPECT_EQ(narrow(settings.repositories[0].unusable),
            problem("PasswordFile=pw.txt", "cannot be resolved against the plugin folder."));
}

// A value that names an existing file as a whole is put in quotes, blanks and all. A single bare
// word is looked up in the plugin folder and PATH, with .exe added if needed: finder becomes
// "C:\Tools\finder.exe". With arguments, the line is kept as typed once its quoting and program
// pass the checks, so get-pass --name x is not resolved.
TEST(RepositorySection, PasswordCommand) {
  const std::string neither =
      "is neither an existing file nor a command line restic can split: it has a backslash outside quotes, where "
      "restic splits. Put paths in double quotes: \"C:\\Tools\\get-password.exe\" --name backup";
  // Rejected commands are reported by length and program, so their arguments stay out of the
  // message. The program ends at the first blank or closing quote, even where restic would split
  // otherwise: "C:\Tools\" x counts 13 characters and names C:\Tools\, although restic takes \" as
  // an escaped quote and finds the string unclosed. With no closing quote at all, no program is
  // named.
  const std::vector<SectionCase> cases = {
      {"PasswordCommand=C:\\Program Files\\Pass Tool\\get.exe",
       {.password_command = "\"C:\\Program Files\\Pass Tool\\get.exe\""}},
      {"PasswordCommand=finder", {.password_command = "\"C:\\Tools\\finder.exe\""}},
      {"PasswordCommand=quoted.exe", {.password_command = "\"C:\\Quoted Dir\\quoted.exe\""}},
      {"PasswordCommand=get-pass", {.password_command = "\"C:\\Plugin\\get-pass.exe\""}},
      {"PasswordCommand=get-pass --name x", {.password_command = "get-pass --name x"}},
      {"PasswordCommand=nothere",
       {.unusable = problem("PasswordCommand=<7 characters, program nothere>", "was found neither in the plugin folder nor in PATH.")}},
      {"PasswordCommand=\"C:\\Program Files\\Pass Tool\\get.exe\" --name backup",
       {.password_command = "\"C:\\Program Files\\Pass Tool\\get.exe\" --name backup"}},
      {"PasswordCommand=\"C:\\Program Files\\Pass Tool\\get.exe\" \"--name x\"",
       {.password_command = "\"C:\\Program Files\\Pass Tool\\get.exe\" \"--name x\""}},
      {"PasswordCommand=\"C:\\Program Files\\Pass Tool\\get.exe\"",
       {.password_command = "\"C:\\Program Files\\Pass Tool\\get.exe\""}},
      {"PasswordCommand=C:\\Program Files\\Pass Tool\\missing.exe --name backup",
       {.unusable = problem("PasswordCommand=<52 characters, program C:\\Program>", neither)}},
      {"PasswordCommand=\"C:\\Tools\\get.exe --name",
       {.unusable = problem("PasswordCommand=<24 characters>", "has a quote that is not closed.")}},
      {"PasswordCommand=\"C:\\Tools\\\" x",
       {.unusable = problem("PasswordCommand=<13 characters, program C:\\Tools\\>", "has a quote that is not closed.")}},
      {"PasswordCommand=\"tools\\get.exe\" --name x",
       {.unusable = problem("PasswordCommand=<24 characters, program tools\\get.exe>", kProgramDepends)}},
      {"PasswordCommand=tools/get.exe --name x",
       {.unusable = problem("PasswordCommand=<22 characters, program tools/get.exe>", kProgramDepends)}},
      {"PasswordCommand=\"C:\\Tools\\nothere.exe\" --x",
       {.unusable = problem("PasswordCommand=<26 characters, program C:\\Tools\\nothere.exe>",
                            "starts with a program that does not exist: C:\\Tools\\nothere.exe")}},
      {"PasswordCommand='' ''", {.unusable = problem("PasswordCommand=<5 characters>", "names no program.")}},
      {"PasswordCommand=C:\\Missing.exe",
       {.unusable = problem("PasswordCommand=<14 characters, program C:\\Missing.exe>", "does not exist or is not a file: C:\\Missing.exe")}},
      {"PasswordCommand=" + std::string(1022, 'c'),
       {.unusable = problem("PasswordCommand=<1022 characters, program " + std::string(1022, 'c') + ">", "is too long.").substr(0, 511)}},
  };
  for (const SectionCase& c : cases) EXPECT_EQ(load_section(c.lines), c.expected) << c.lines;
}

TEST(RepositorySection, PasswordFileAndPasswordCommandTogether) {
  // The message is built from the loaded values, not the typed ones: pw.txt appears as its full
  // path, and finder counts 21 characters, the 19 of C:\Tools\finder.exe plus two quotes.
  const std::string both = problem("PasswordFile=C:\\Plugin\\pw.txt",
                                   "is given together with PasswordCommand=<21 characters, program C:\\Tools\\finder.exe>: restic "
                                   "takes "
                                   "only one of the two. Remove one of them.");
  // When both settings load, both are cleared, whichever came first, while other variables stay.
  // In the last case an earlier problem keeps its place in the report, but the two settings are
  // cleared all the same.
  const std::vector<SectionCase> cases = {
      {"PasswordFile=pw.txt\nPasswordCommand=finder", {.unusable = both}},
      {"PasswordCommand=finder\nAWS_PROFILE=p\npasswordfile=pw.txt", {.environment = "AWS_PROFILE=p", .unusable = both}},
      // a failed or empty one is no second password source: its own problem, or none, is reported
      {"PasswordFile=C:\\Missing.txt\nPasswordCommand=finder",
       {.password_command = "\"C:\\Tools\\finder.exe\"",
        .unusable = problem("PasswordFile=C:\\Missing.txt", "does not exist or is not a file: C:\\Missing.txt")}},
      {"PasswordFile=\nPasswordCommand=finder", {.password_command = "\"C:\\Tools\\finder.exe\""}},
      {"AWS_PROFILE=a\tb\nPasswordFile=pw.txt\nPasswordCommand=finder",
       {.unusable = problem("AWS_PROFILE=a\tb", "contains a control character.")}},
  };
  for (const SectionCase& c : cases) EXPECT_EQ(load_section(c.lines), c.expected) << c.lines;
}

TEST(RepositorySection, EnvironmentVariables) {
  const std::string kilobyte(900, 'v');
  // With names and equals signs the first four entries take 3694 characters and the fifth would
  // add 935. The entry that does not fit is dropped whole, and those before it are kept.
  std::string overflow;
  for (const char* key : {"AWS_DEFAULT_REGION", "AWS_PROFILE", "RESTIC_AWS_ASSUME_ROLE_ARN",
                          "RESTIC_AWS_ASSUME_ROLE_SESSION_NAME", "RESTIC_AWS_ASSUME_ROLE_EXTERNAL_ID"})
    overflow += std::string(key) + "=" + kilobyte + "\n";
  const std::string fitting = "AWS_DEFAULT_REGION=" + kilobyte + "|AWS_PROFILE=" + kilobyte +
                              "|RESTIC_AWS_ASSUME_ROLE_ARN=" + kilobyte +
                              "|RESTIC_AWS_ASSUME_ROLE_SESSION_NAME=" + kilobyte;
  // Names match in either case and are stored in upper case. AWS_SHARED_CREDENTIALS_FILE is
  // resolved like PasswordFile. A secret access key in the file is ignored, and no problem is
  // reported for it. The external ID appears in its problem only as a length.
  const std::vector<SectionCase> cases = {
      {"aws_access_key_id=AKIAEXAMPLE\nAws_Default_Region=eu-west-1\nAWS_SECRET_ACCESS_KEY=never stored",
       {.environment = "AWS_ACCESS_KEY_ID=AKIAEXAMPLE|AWS_DEFAULT_REGION=eu-west-1"}},
      {"AWS_DEFAULT_REGION=eu\tcentral",
       {.unusable = problem("AWS_DEFAULT_REGION=eu\tcentral", "contains a control character.")}},
      {"AWS_PROFILE=a\x7F", {.unusable = problem("AWS_PROFILE=a\x7F", "contains a control character.")}},
      {"AWS_SHARED_CREDENTIALS_FILE=C:\\Secrets\\aws.ini",
       {.environment = "AWS_SHARED_CREDENTIALS_FILE=C:\\Secrets\\aws.ini"}},
      {"AWS_SHARED_CREDENTIALS_FILE=pw.txt", {.environment = "AWS_SHARED_CREDENTIALS_FILE=C:\\Plugin\\pw.txt"}},
      {"RESTIC_AWS_ASSUME_ROLE_STS_ENDPOINT=https://sts.example.com\nRESTIC_AWS_ASSUME_ROLE_STS_ENDPOINT=x",
       {.environment = "RESTIC_AWS_ASSUME_ROLE_STS_ENDPOINT=https://sts.example.com"}},
      {overflow,
       {.environment = fitting,
        .unusable = problem("RESTIC_AWS_ASSUME_ROLE_EXTERNAL_ID=<" + std::to_string(kilobyte.size()) + " characters>",
                            "does not fit: the section's settings are too long together.")
                        .substr(0, 511)}},
      {"Unknown=1\nAWS_SECRET_ACCESS_KEY=x\n-x.y=1", {}},
      // Two problems: the first one is reported.
      {"PasswordFile=\\pw.txt\nAWS_PROFILE=a\tb", {.unusable = problem("PasswordFile=\\pw.txt", kDepends)}},
  };
  for (const SectionCase& c : cases) EXPECT_EQ(load_section(c.lines), c.expected) << c.lines.substr(0, 80);
}

TEST(RepositorySection, Options) {
  const std::string backslash =
      "has a backslash outside quotes, where restic splits the command. Put paths in double quotes: "
      "\"C:\\Tools\\get-password.exe\" --name backup";
  // Two options take 2 * 1005 = 2010 characters with their names and fit; a third would make 3015,
  // so a.o3 is left out and reported.
  const std::string big(1000, 'o');
  // Names are stored in lower case. Quoting problems show them that way too, while a control
  // character is reported with the name as typed (SFTP.command). sftp.command is looked up like a
  // password command, but the first word of rclone.args is no program and stays as it is. A name
  // needs one dot with text on both sides; a hyphen passes after it (s3.storage-class) but not
  // before it (s3-x.y), and refused names are skipped without a problem.
  const std::vector<SectionCase> cases = {
      {"s3.Storage-Class=STANDARD_IA", {.options = "s3.storage-class=STANDARD_IA"}},
      {"SFTP.Command=ssh -p 22 backup@host", {.options = "sftp.command=ssh -p 22 backup@host"}},
      {"sftp.command=finder", {.options = "sftp.command=\"C:\\Tools\\finder.exe\""}},
      {"rclone.args=serve restic --stdio", {.options = "rclone.args=serve restic --stdio"}},
      {"rclone.args=\"a b\" 'c'", {.options = "rclone.args=\"a b\" 'c'"}},
      {"s3.region=\"eu\" \"x\"", {.options = "s3.region=\"eu\" \"x\""}},
      {"RCLONE.args=C:\\x y", {.unusable = problem("rclone.args=<6 characters>", backslash)}},
      {"Sftp.Command=\"unclosed", {.unusable = problem("sftp.command=<9 characters>", "has a quote that is not closed.")}},
      {"SFTP.command=x\ty", {.unusable = problem("SFTP.command=<3 characters, program x>", "contains a control character.")}},
      {"s3.x=" + std::string(1022, 'x'),
       {.unusable = problem("s3.x=<1022 characters>", "is too long.")}},
      // An empty value only blocks later occurrences.
      {"s3.region=\nS3.Region=eu", {.options = "s3.region="}},
      {"s3.region=eu\ns3.REGION=us", {.options = "s3.region=eu"}},
      {"s3-x.y=1\na.b.c=1\n.a=1\na.=1\nb.c_d=1", {}},
      {"a.o1=" + big + "\na.o2=" + big + "\na.o3=" + big,
       {.options = "a.o1=" + big + "|a.o2=" + big,
        .unusable = problem("a.o3=<1000 characters>", "does not fit: the section's options are too long together.")}},
  };
  for (const SectionCase& c : cases) EXPECT_EQ(load_section(c.lines), c.expected) << c.lines.substr(0, 80);
}

TEST(RepositorySection, ProblemsNameTheSectionAsWrittenAndAreCutTo511Units) {
  FakeConfigSystem system = machine();
  // The repository is home and the section HOME, so the two match without regard to case. The
  // control character stands after 600 letters, so the cut at 511 removes it and the explanation
  // from the text.
  system.add_file(kIni, "[Repositories]\nhome=C:\\Backup\n[Repository: HOME]\nAWS_PROFILE=" +
                            std::string(600, 'p') + "\x01\n");
  Settings settings;
  ASSERT_TRUE(parse_settings(system, kIni, settings));
  const std::u16string& unusable = settings.repositories[0].unusable;
  EXPECT_EQ(unusable.size(), 511u);
  EXPECT_EQ(unusable.substr(0, 16), u"AWS_PROFILE=pppp");
  FakeConfigSystem other = machine();
  other.add_file(kIni, "[Repositories]\nhome=C:\\Backup\n[Repository: HOME]\nPasswordFile=\\x\n");
  // settings still holds the first load; the new problem at index 0 shows that parsing replaces
  // the old repository rather than appending to it.
  ASSERT_TRUE(parse_settings(other, kIni, settings));
  EXPECT_EQ(narrow(settings.repositories[0].unusable),
            "PasswordFile=\\x (set in [Repository: HOME] of C:\\Cfg\\Tarnwick.ini) " + kDepends);
}

// Quotes end words on both sides: 'a b'c is "a b" and c, and a"b c"d is three words. Inside double
// quotes \" does not close the quote, and both characters are kept in the word. Outside quotes a
// backslash splits like a blank, so C:\x y gives C:, x and y. Empty quotes give no word.
TEST(SplitCommandLine, FollowsRestic) {
  struct Case {
    std::u16string line;
    size_t words;
    std::u16string program;
    bool quote_open, backslash;
  };
  const std::vector<Case> cases = {
      {u"", 0, u"", false, false},
      {u"  \t ", 0, u"", false, false},
      {u"get --name x", 3, u"get", false, false},
      {u"\"C:\\Program Files\\x.exe\" --a", 2, u"C:\\Program Files\\x.exe", false, false},
      {u"'a b'c", 2, u"a b", false, false},
      {u"a\"b c\"d", 3, u"a", false, false},
      {u"\"a\\\"b\"", 1, u"a\\\"b", false, false},
      {u"\"C:\\Tools\\\"", 1, u"C:\\Tools\\\"", true, false},
      {u"C:\\x y", 3, u"C:", false, true},
      {u"\\", 0, u"", false, true},
      {u"\"\"", 0, u"", false, false},
      {u"a\u3000b\u00A0c\u2028d", 4, u"a", false, false},
      {u"'unclosed", 1, u"unclosed", true, false},
  };
  for (const Case& c : cases) {
    CommandLineWords words = split_command_line(c.line);
    EXPECT_EQ(words.word_count, c.words) << narrow(c.line);
    EXPECT_EQ(words.program, c.program) << narrow(c.line);
    EXPECT_EQ(words.quote_open, c.quote_open) << narrow(c.line);
    EXPECT_EQ(words.backslash_outside_quotes, c.backslash) << narrow(c.line);
  }
}

}  // namespace
}  // namespace tarnwick
