// Reading restic's output: lines for a sink, the S3 refusal scan, messages,
// exit-code classes, the log blocks and the commands' small parsers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "restic/command_line.h"
#include "restic/output.h"
#include "support/text.h"

namespace tarnwick {
namespace {

struct Sink {
  std::vector<std::string> lines;
  std::string refuse = "(none)";  // answer 8 for this line
  static ResticStatus take(const char* line, size_t length, void* context) {
    auto* self = static_cast<Sink*>(context);
    self->lines.emplace_back(line, length);
    return self->lines.back() == self->refuse ? ResticStatus::unexpected_output : ResticStatus::ok;
  }
};

RunControl control_for(Sink& sink) {
  RunControl control;
  control.line_sink = Sink::take;
  control.line_context = &sink;
  return control;
}

TEST(ClassifyExitCode, MapsResticsCodes) {
  EXPECT_EQ(classify_exit_code(0), ResticStatus::ok);
  EXPECT_EQ(classify_exit_code(10), ResticStatus::repository_not_found);
  EXPECT_EQ(classify_exit_code(11), ResticStatus::repository_locked);
  EXPECT_EQ(classify_exit_code(12), ResticStatus::wrong_password);
  for (uint32_t other : {1u, 3u, 130u, 0xC0000005u}) EXPECT_EQ(classify_exit_code(other), ResticStatus::restic_failed);
}

TEST(DeliverLines, HandsCompleteLinesAndKeepsTheRest) {
  Sink sink;
  RunControl control = control_for(sink);
  std::string pending = "one\ntwo\r\n\nthr";
  ASSERT_EQ(deliver_lines(pending, control, false), ResticStatus::ok);
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"one", "two\r", ""}));
  EXPECT_EQ(pending, "thr");
  pending += "ee";
  ASSERT_EQ(deliver_lines(pending, control, true), ResticStatus::ok);  // the last line has no line feed
  EXPECT_EQ(sink.lines.back(), "three");
  EXPECT_TRUE(pending.empty());
  ASSERT_EQ(deliver_lines(pending, control, true), ResticStatus::ok);
  EXPECT_EQ(sink.lines.size(), 4u);
}

TEST(DeliverLines, StopsAtTheSinksRefusalAndAtAnOverlongLine) {
  Sink sink;
  sink.refuse = "bad";
  RunControl control = control_for(sink);
  std::string pending = "a\nbad\nc\n";
  EXPECT_EQ(deliver_lines(pending, control, false), ResticStatus::unexpected_output);
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"a", "bad"}));

  Sink quiet;
  RunControl other = control_for(quiet);
  std::string at_limit(kMaxLineLength, 'x');
  EXPECT_EQ(deliver_lines(at_limit, other, false), ResticStatus::ok);
  at_limit += 'x';
  EXPECT_EQ(deliver_lines(at_limit, other, false), ResticStatus::unexpected_output);
  std::string complete = at_limit + "\n";  // the line feed arrived in the same read
  EXPECT_EQ(deliver_lines(complete, other, false), ResticStatus::unexpected_output);
  EXPECT_TRUE(quiet.lines.empty());
}

TEST(ScanStderrForRefusal, FindsRefusalsOnlyInRetriedLines) {
  struct Case {
    std::string stderr_data;
    bool refused;
    std::string refusal;
  } cases[] = {
      {"Load(<key/abc>) returned error, retrying after 720ms: SignatureDoesNotMatch: The request signature\n", true,
       "SignatureDoesNotMatch: The request signature"},
      {"List(lock) returned error, retrying after 1s: Access Key Id you provided does not exist in our records.\r\n",
       true, "Access Key Id you provided does not exist in our records."},
      {"x returned error, retrying after 1s InvalidAccessKeyId\n", true, " returned error, retrying after 1s InvalidAccessKeyId"},
      {"Fatal: SignatureDoesNotMatch\n", false, ""},                                   // no retry: the exit code decides
      {"SignatureDoesNotMatch: x returned error, retrying after 1s: timeout\n", false, ""},  // before the phrase
      {"y returned error, retrying after 1s: SignatureDoesNotMatch", false, ""},      // line not complete yet
  };
  for (const auto& c : cases) {
    StderrScan scan;
    EXPECT_EQ(scan_stderr_for_refusal(c.stderr_data, scan), c.refused) << c.stderr_data;
    EXPECT_EQ(std::string(scan.refusal), c.refusal);
  }
}

TEST(ScanStderrForRefusal, ResumesAfterExaminedLinesAndReportsRetries) {
  std::vector<std::string> notices;
  StderrScan scan;
  scan.retry_notice = [](const char* line, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(line);
  };
  scan.retry_context = &notices;
  std::string data = "Save(<data/1>) returned error, retrying after 1s: connection reset\r\npartial";
  EXPECT_FALSE(scan_stderr_for_refusal(data, scan));
  EXPECT_EQ(scan.position, data.find("partial"));
  data += " returned error, retrying after 2s: The provided token has expired.\n";
  EXPECT_TRUE(scan_stderr_for_refusal(data, scan));
  EXPECT_STREQ(scan.refusal, "The provided token has expired.");
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0], "Save(<data/1>) returned error, retrying after 1s: connection reset");

  // A long line is examined in its first 1023 bytes; the refusal text is cut to 511.
  StderrScan long_scan;
  std::string tail(2000, 'z');
  std::string line = "L returned error, retrying after 1s: SignatureDoesNotMatch " + tail + "\n";
  EXPECT_TRUE(scan_stderr_for_refusal(line, long_scan));
  EXPECT_EQ(std::string(long_scan.refusal).size(), 511u);
}

TEST(ScanStderrForRefusal, MasksTheLocationsUserInformationInNotices) {
  std::vector<std::string> notices;
  char user_info[kUserInfoCapacity];
  StderrScan scan;
  scan.hidden = std::string_view(
      user_info, location_user_info(u"rest:http://tarnwick:bad secret@127.0.0.1:8000/repo", user_info,
                                    kUserInfoCapacity));
  EXPECT_EQ(scan.hidden, "tarnwick:bad secret");
  scan.retry_notice = [](const char* line, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(line);
  };
  scan.retry_context = &notices;
  EXPECT_FALSE(scan_stderr_for_refusal(
      "Load returned error, retrying after 1s: Get \"http://tarnwick:bad secret@127.0.0.1:8000/repo\"\n", scan));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "Load returned error, retrying after 1s: Get \"http://***@127.0.0.1:8000/repo\"");
  EXPECT_EQ(location_user_info(u"C:\\Backup", user_info, kUserInfoCapacity), 0u);

  // A one-letter user name is masked in the location only, so the storage's refusal is still recognised.
  StderrScan one_letter;
  one_letter.hidden = "e";
  EXPECT_TRUE(scan_stderr_for_refusal(
      "List(lock) returned error, retrying after 1s: Get \"http://e@127.0.0.1:9/b\": SignatureDoesNotMatch: The "
      "request signature we calculated does not match\n",
      one_letter));
  EXPECT_STREQ(one_letter.refusal,
               "Get \"http://*@127.0.0.1:9/b\": SignatureDoesNotMatch: The request signature we calculated does not "
               "match");
}

// The notice holds at most 1023 bytes: the line is masked before it is cut, and cut between characters.
TEST(ScanStderrForRefusal, MasksBeforeItCutsALongLine) {
  std::vector<std::string> notices;
  StderrScan scan;
  scan.hidden = "tarnwick:SecretPassword";
  scan.retry_notice = [](const char* line, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(line);
  };
  scan.retry_context = &notices;
  const std::string head = "Load returned error, retrying after 1s: ";
  for (size_t straddle : {1000u, 1010u, 1016u, 1022u}) {  // the user information starts before byte 1023, ends after
    std::string pad(straddle - head.size() - 7, 'a');
    scan.position = 0;
    (void)scan_stderr_for_refusal(head + pad + "http://tarnwick:SecretPassword@127.0.0.1:8000/repo\n", scan);
  }
  // 1022 bytes, then a three-byte character across the cut
  scan.position = 0;
  (void)scan_stderr_for_refusal(head + std::string(1022 - head.size(), 'b') + "\xe2\x82\xac tail\n", scan);
  ASSERT_EQ(notices.size(), 5u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(notices[i].find("Secr"), std::string::npos) << notices[i];
    EXPECT_EQ(notices[i].find("tarnw"), std::string::npos) << notices[i];
  }
  EXPECT_EQ(notices[4], head + std::string(1022 - head.size(), 'b'));
}

TEST(FirstJsonMessage, MasksTheUserInformationAgainOnceDecoded) {
  // As restic writes it, unmasked: the decoded message must not show it either.
  const std::string text =
      R"({"message_type":"exit_error","code":1,"message":"Fatal: parsing repository location failed: parse )"
      R"(\"http://u:p\u003ca\u003e\\\"b\\\\c@127.0.0.1:9/repo/\": net/url: invalid userinfo"})"
      "\n";
  const char16_t* shown = u"Fatal: parsing repository location failed: parse \"http://***@127.0.0.1:9/repo/\": net/url: "
                          u"invalid userinfo";
  char16_t message[512];
  ASSERT_TRUE(first_json_message(text, message, 512, R"(u:p<a>"b\c)"));
  EXPECT_EQ(std::u16string(message), shown);
  failed_run_message(text, "", message, 512, R"(u:p<a>"b\c)");
  EXPECT_EQ(std::u16string(message), shown);
}

TEST(FirstJsonMessage, TakesTheFirstNonEmptyMessageOfAnObjectLine) {
  struct Case {
    std::string text;
    bool found;
    std::u16string message;
  } cases[] = {
      {"{\"message_type\":\"exit_error\",\"code\":12,\"message\":\"Fatal: wrong password\"}\n", true,
       u"Fatal: wrong password"},
      {"plain\n{broken\n{\"message\":\"\"}\n[{\"message\":\"in array\"}]\n{\"message\":7}\n {\"message\":\"indented\"}\n"
       "{\"message\":\"Grüße\"}\r\n{\"message\":\"second\"}",
       true, u"Grüße"},
      {"{\"message_type\":\"exit_error\",\"message\":\"Fatal: Resolving password failed\\n\"}\n", true,
       u"Fatal: Resolving password failed"},
      {"no json at all\n", false, u""},
      {"", false, u""},
  };
  for (const auto& c : cases) {
    char16_t message[512] = u"";
    EXPECT_EQ(first_json_message(c.text, message, 512), c.found) << c.text;
    EXPECT_EQ(std::u16string(message), c.message);
  }
  char16_t small[6];
  ASSERT_TRUE(first_json_message("{\"message\":\"abcäfgh\"}", small, 6));
  EXPECT_EQ(std::u16string(small), u"abcäf");
}

TEST(FailedRunMessage, PrefersJsonThenStderrThenStdout) {
  char16_t message[512];
  failed_run_message("text on stderr\n", "{\"message\":\"json on stdout\"}\n", message, 512);
  EXPECT_EQ(std::u16string(message), u"json on stdout");
  failed_run_message("Fatal: unable to open config file\nIs there a repository at the following location?\n\n",
                     "stdout text", message, 512);
  EXPECT_EQ(std::u16string(message),
            u"Fatal: unable to open config file\nIs there a repository at the following location?");
  failed_run_message("", "only stdout\r\n", message, 512);
  EXPECT_EQ(std::u16string(message), u"only stdout");
  failed_run_message("", "", message, 512);
  EXPECT_EQ(std::u16string(message), u"");
}

TEST(RunLogLines, ShowLengthsAndMaskedLocationsNeverSecrets) {
  auto environment = std::u16string(u"AWS_ACCESS_KEY_ID=AKIA\0AWS_DEFAULT_REGION=eu\0", 45);
  RepositoryAccess access;
  access.repository = u"s3:https://key:secret@host/bucket";
  access.password = u"hunter2";
  access.password_file = u"C:\\pw.txt";
  access.password_command = u"pass show restic";
  access.environment = environment.c_str();
  access.secret_access_key = u"wJalrXUtnFEMI";
  auto lines = run_log_lines(u"\"C:\\restic.exe\" snapshots", &access);
  EXPECT_EQ(lines, (std::vector<std::u16string>{
                       u"restic run: \"C:\\restic.exe\" snapshots",
                       u"  repository: s3:https://***@host/bucket; password: 7 characters",
                       u"  RESTIC_PASSWORD_FILE: C:\\pw.txt",
                       u"  RESTIC_PASSWORD_COMMAND: <16 characters, program pass>",
                       u"  AWS_ACCESS_KEY_ID=<4 characters>",
                       u"  AWS_DEFAULT_REGION=eu",
                       u"  AWS_SECRET_ACCESS_KEY: 13 characters",
                       u"  (inherited AWS_*, MINIO_*, RESTIC_AWS_* variables left out)",
                   }));
  EXPECT_EQ(run_log_lines(u"\"C:\\restic.exe\" --json version", nullptr),
            (std::vector<std::u16string>{u"restic run: \"C:\\restic.exe\" --json version", u"  repository: (none)"}));
}

// Option values on the command line and rclone's connection strings carry
// keys and passwords as well: only harmless option values are written.
TEST(RunLogLines, ShowOptionValuesOnlyWhereTheyHoldNoSecret) {
  auto options = std::u16string(
      u"sftp.command=plink -pw hunter2 host\0rclone.args=serve restic --pass hunter2\0s3.region=eu-west-1\0"
      u"rest.connections=4\0s3.empty=\0",
      125);
  RepositoryAccess access;
  access.repository = u"rclone::s3,provider=AWS,secret_access_key=\"hun:ter2\":bucket/repo";
  access.options = options.c_str();
  auto arguments = build_option_arguments(access);
  ASSERT_TRUE(arguments);
  auto lines = run_log_lines((u"\"C:\\restic.exe\" " + *arguments + u"snapshots --json").c_str(), &access);
  EXPECT_EQ(lines, (std::vector<std::u16string>{
                       u"restic run: \"C:\\restic.exe\" -o sftp.command=<22 characters, program plink> "
                       u"-o rclone.args=<27 characters> -o s3.region=eu-west-1 -o rest.connections=4 snapshots --json",
                       u"  repository: rclone::s3,provider=***,secret_access_key=***:bucket/repo",
                   }));
}

TEST(ResultLogLines, JoinStderrLinesWithBars) {
  EXPECT_EQ(result_log_lines(ResticStatus::wrong_password, true, 12, 1234, "Fatal: wrong\r\npassword\n"),
            (std::vector<std::u16string>{u"  exit code 12 after 1234 ms: wrong password or no key found",
                                         u"  stderr: Fatal: wrong | password"}));
  EXPECT_EQ(result_log_lines(ResticStatus::timeout, false, 0, 5, ""),
            (std::vector<std::u16string>{u"  ended after 5 ms: timeout"}));
  auto lines = result_log_lines(ResticStatus::restic_failed, true, 1, 0, std::string(5000, 'e'));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].size(), 10u + 1916u);
  auto short_lines = result_log_lines(ResticStatus::restic_failed, true, 1, 0, std::string(3000, '\n') + "x");
  EXPECT_EQ(short_lines[1], u"  stderr: ");  // only line feeds within the first 1919 bytes
}

TEST(ParseResticVersion, ReadsThreePartsBelowAThousand) {
  struct Case {
    std::string output;
    bool ok;
    uint32_t version;
  } cases[] = {
      {R"({"message_type":"version","version":"0.17.1","go_version":"go1.22"})", true, 17001},
      {R"({"message_type":"version","version":"0.16.4"})", true, 16004},
      {"{\"message_type\":\"version\",\"version\":\"0.18.0-dev (compiled manually)\"}", true, 18000},
      {R"({"message_type":"version","version":"1.2.3.4"})", true, 1002003},
      {R"({"message_type":"version","version":"0.17"})", false, 0},
      {R"({"message_type":"version","version":"0.1000.0"})", false, 0},
      {R"({"message_type":"version","version":"0.17.x"})", false, 0},
      {R"({"message_type":"version","version":"v0.17.1"})", false, 0},
      {R"({"message_type":"version","version":"99999999999999.1.1"})", false, 0},
      {R"({"message_type":"status","version":"0.17.1"})", false, 0},
      {R"({"version":"0.17.1"})", false, 0},
      {R"({"message_type":"version","version":17})", false, 0},
      {"restic 0.16.4 compiled with go1.21.6 on windows/amd64\n", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    uint32_t version = 0;
    EXPECT_EQ(parse_restic_version(c.output, &version), c.ok) << c.output;
    if (c.ok) {
      EXPECT_EQ(version, c.version) << c.output;
    }
  }
  char16_t message[20];
  output_as_message("restic 0.16.4\r\ncompiled with go", message, 20);
  EXPECT_EQ(std::u16string(message), u"restic 0.16.4  comp");  // 19 units and the NUL
}

TEST(ParseRepositoryId, WantsSixtyFourLowercaseHexDigits) {
  std::string id(64, 'a');
  id[3] = '7';
  char out[65];
  ASSERT_TRUE(parse_repository_id(R"({"version":2,"id":")" + id + R"(","chunker_polynomial":"3"})", out));
  EXPECT_EQ(std::string(out), id);
  std::string upper = id;
  upper[0] = 'A';
  const std::string bad_outputs[] = {R"({"id":")" + upper + "\"}", R"({"id":")" + id + "a\"}",
                                     R"({"id":")" + id.substr(1) + "\"}", R"({"id":5})", "[]", "not json"};
  for (const std::string& bad : bad_outputs)
    EXPECT_FALSE(parse_repository_id(bad, out)) << bad;
}

TEST(CollectLine, KeepsLinesUpToSixteenMebibytes) {
  CollectedText collected;
  EXPECT_EQ(collect_line("[", 1, &collected), ResticStatus::ok);
  EXPECT_EQ(collect_line("]", 1, &collected), ResticStatus::ok);
  EXPECT_EQ(collected.text, "[\n]\n");

  CollectedText full;
  std::string line(kMaxCollected - 1, 'x');
  EXPECT_EQ(collect_line(line.data(), line.size(), &full), ResticStatus::ok);
  EXPECT_EQ(collect_line("", 0, &full), ResticStatus::ok);  // 16 MiB with the NUL
  EXPECT_EQ(full.text.size(), kMaxCollected + 1);
  EXPECT_EQ(collect_line("x", 1, &full), ResticStatus::out_of_memory);
  CollectedText one_line;
  EXPECT_EQ(collect_line(line.data(), kMaxCollected + 1, &one_line), ResticStatus::out_of_memory);
}

}  // namespace
}  // namespace tarnwick
