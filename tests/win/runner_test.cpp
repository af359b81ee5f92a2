// run_restic, the program check, the process start and the capture, against
// the scripted stand-in (what real restic will not do on cue).
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "restic/command_line.h"
#include "restic/process.h"
#include "restic/run.h"
#include "restic_test_support.h"
#include "support/log.h"

namespace tarnwick {
namespace {

using namespace testing;
using namespace std::string_literals;

std::u16string message_of(const RunResult& result) { return result.message; }

struct Lines {
  std::vector<std::string> lines;
  ResticStatus answer = ResticStatus::ok;
  static ResticStatus sink(const char* line, size_t length, void* context) {
    auto* self = static_cast<Lines*>(context);
    self->lines.emplace_back(line, length);
    return self->answer;
  }
};

// Opens the grandchild that the stand-in's "spawn" reports, while the run goes on.
struct Grandchild {
  UniqueKernelHandle process;
  static ResticStatus sink(const char* line, size_t length, void* context) {
    std::string text(line, length);
    if (text.rfind("child:", 0) == 0)
      static_cast<Grandchild*>(context)->process.reset(
          OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(text.substr(6)))));
    return ResticStatus::ok;
  }
};

// Stand-in processes (restic.exe) that this test started and that still run.
int running_children() {
  UniqueKernelHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry))
    if (entry.th32ParentProcessID == GetCurrentProcessId() && _wcsicmp(entry.szExeFile, L"restic.exe") == 0) ++count;
  return count;
}

ResticStatus run(const std::u16string& script, RunResult& result, const RunControl* control = nullptr,
                 const char16_t* arguments = u"version") {
  StandInScript guard(script);
  return run_restic(stand_in().c_str(), nullptr, arguments, control, &result);
}

TEST(CheckWindowsProgram, RefusesWhatCannotBeStarted) {
  std::u16string folder = temp_folder(u"runner-check");
  std::u16string text_file = folder + u"\\restic.exe";
  ASSERT_TRUE(write_file(text_file, "this is not a program\r\n"));
  std::u16string tiny = folder + u"\\tiny.exe";
  ASSERT_TRUE(write_file(tiny, "MZ"));

  struct Case {
    std::u16string path, message_start, message_end;
  } refused[] = {
      {u"restic.exe", u"Cannot start restic.exe", u"(Windows error 161)"},
      {u".\\restic.exe", u"Cannot start .\\restic.exe", u"(Windows error 161)"},
      {u"C:restic.exe", u"Cannot start C:restic.exe", u"(Windows error 161)"},
      {text_file, u"Cannot start " + text_file + u": it is not a Windows program.", u""},
      {tiny, u"Cannot start " + tiny + u": it is not a Windows program.", u""},
  };
  for (const auto& c : refused) {
    char16_t message[512] = u"";
    EXPECT_FALSE(check_windows_program(c.path.c_str(), message, 512)) << *to_utf8(c.path);
    std::u16string m = message;
    EXPECT_EQ(m.substr(0, c.message_start.size()), c.message_start);
    EXPECT_TRUE(m.size() >= c.message_end.size() && m.ends_with(c.message_end)) << *to_utf8(m);

    RunResult result;
    EXPECT_EQ(run_restic(c.path.c_str(), nullptr, u"version", nullptr, &result), ResticStatus::start_failed);
    EXPECT_EQ(message_of(result), m);
  }
  char16_t message[512] = u"";
  EXPECT_TRUE(check_windows_program(stand_in().c_str(), message, 512));
}

TEST(RunRestic, StartFailuresCarryTheSystemText) {
  std::u16string folder = temp_folder(u"runner-start");
  std::u16string missing = folder + u"\\missing\\restic.exe";
  RunResult result;
  EXPECT_EQ(run_restic(missing.c_str(), nullptr, u"version", nullptr, &result), ResticStatus::start_failed);
  std::u16string m = message_of(result);
  EXPECT_EQ(m.substr(0, 13 + missing.size() + 2), u"Cannot start " + missing + u": ") << *to_utf8(m);
  EXPECT_TRUE(m.ends_with(u" (Windows error 3)") || m.ends_with(u" (Windows error 2)")) << *to_utf8(m);

  EXPECT_EQ(run_restic(folder.c_str(), nullptr, u"version", nullptr, &result), ResticStatus::start_failed);
  EXPECT_EQ(message_of(result).substr(0, 13), u"Cannot start ");
}

TEST(RunRestic, RefusesIncompleteInputsBeforeStarting) {
  RunResult result;
  RepositoryAccess no_password;
  no_password.repository = u"C:\\repo";
  RepositoryAccess no_repository;
  no_repository.password = u"pw";
  EXPECT_EQ(run_restic(nullptr, nullptr, u"version", nullptr, &result), ResticStatus::invalid_argument);
  EXPECT_EQ(run_restic(u"", nullptr, u"version", nullptr, &result), ResticStatus::invalid_argument);
  EXPECT_EQ(run_restic(stand_in().c_str(), nullptr, nullptr, nullptr, &result), ResticStatus::invalid_argument);
  EXPECT_EQ(run_restic(stand_in().c_str(), nullptr, u"version", nullptr, nullptr), ResticStatus::invalid_argument);
  EXPECT_EQ(run_restic(stand_in().c_str(), &no_password, u"version", nullptr, &result), ResticStatus::invalid_argument);
  EXPECT_EQ(run_restic(stand_in().c_str(), &no_repository, u"version", nullptr, &result),
            ResticStatus::invalid_argument);
  std::u16string too_long(32767, u'a');
  EXPECT_EQ(run_restic(stand_in().c_str(), nullptr, too_long.c_str(), nullptr, &result),
            ResticStatus::invalid_argument);
}

TEST(RunRestic, ClassifiesExitCodesWithResticsMessage) {
  struct Case {
    std::u16string script;
    ResticStatus status;
    uint32_t exit_code;
    std::u16string message;
  } cases[] = {
      {u"err {\"message_type\":\"exit_error\",\"code\":12,\"message\":\"Fatal: wrong password or no key found\"}\nexit 12",
       ResticStatus::wrong_password, 12, u"Fatal: wrong password or no key found"},
      {u"err Fatal: repository does not exist\nexit 10", ResticStatus::repository_not_found, 10,
       u"Fatal: repository does not exist"},
      {u"err {\"message\":\"\"}\nerr repo already locked\nexit 11", ResticStatus::repository_locked, 11,
       u"{\"message\":\"\"}\nrepo already locked"},
      {u"err first line\r\nerr second line\nexit 1", ResticStatus::restic_failed, 1,
       u"first line\r\nsecond line"},
      {u"out {\"message\":\"from stdout\"}\nexit 3", ResticStatus::restic_failed, 3, u"from stdout"},
      {u"out plain stdout\nexit 3", ResticStatus::restic_failed, 3, u"plain stdout"},
      {u"err just a warning\nout {}\nexit 0", ResticStatus::ok, 0, u""},
  };
  for (const auto& c : cases) {
    RunResult result;
    EXPECT_EQ(run(c.script, result), c.status) << *to_utf8(c.script);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(message_of(result), c.message);
  }
  RunResult result;
  ASSERT_EQ(run(u"err just a warning\nout {}", result), ResticStatus::ok);
  EXPECT_EQ(result.stdout_data, "{}\n");
  EXPECT_EQ(result.stderr_data, "just a warning\n");
}

TEST(RunRestic, MessageIsCutAt511BytesOnACharacterStart) {
  RunResult result;
  std::u16string line(510, u'a');
  ASSERT_EQ(run(u"err " + line + u"ä and more\nexit 1", result), ResticStatus::restic_failed);
  EXPECT_EQ(message_of(result), line);  // the "ä" would cross byte 511
}

TEST(RunRestic, LineSinkGetsEveryLineInOrder) {
  Lines lines;
  RunControl control;
  control.line_sink = Lines::sink;
  control.line_context = &lines;
  RunResult result;
  ASSERT_EQ(run(u"out one\nout two\r\nsleep 50\nout \nout three\noutraw last without line feed", result,
                &control),
            ResticStatus::ok);
  EXPECT_EQ(lines.lines, (std::vector<std::string>{"one", "two\r", "", "three", "last without line feed"}));
  EXPECT_TRUE(result.stdout_data.empty());
}

TEST(RunRestic, SinkRefusalAndOverlongLineEndTheRun) {
  Grandchild child;
  RunControl control;
  control.line_context = &child;
  control.line_sink = [](const char* line, size_t length, void* context) {
    Grandchild::sink(line, length, context);
    return std::string_view(line, length) == "bad" ? ResticStatus::unexpected_output : ResticStatus::ok;
  };
  RunResult result;
  EXPECT_EQ(run(u"spawn\nout bad\nhang", result, &control), ResticStatus::unexpected_output);
  ASSERT_TRUE(child.process);
  EXPECT_EQ(WaitForSingleObject(child.process.get(), 5000), WAIT_OBJECT_0);  // the job ended the grandchild too

  Lines lines;
  control.line_sink = Lines::sink;
  control.line_context = &lines;
  EXPECT_EQ(run(u"out fine\noutline 16777216\nout next", result, &control), ResticStatus::ok);
  ASSERT_EQ(lines.lines.size(), 3u);
  EXPECT_EQ(lines.lines[1].size(), 16777216u);
  lines.lines.clear();
  EXPECT_EQ(run(u"out fine\noutline 16777217\nhang", result, &control), ResticStatus::unexpected_output);
  EXPECT_EQ(lines.lines, std::vector<std::string>{"fine"});
}

TEST(RunRestic, WithoutSinkStdoutIsKeptWhole) {
  RunResult result;
  ASSERT_EQ(run(u"outline 20000000\noutraw end", result), ResticStatus::ok);
  EXPECT_EQ(result.stdout_data.size(), 20000000u + 1 + 3);
}

TEST(RunRestic, StderrBeyondOneMebibyteIsDrainedAndDropped) {
  RunResult result;
  ASSERT_EQ(run(u"errbytes 3145728\nout done", result), ResticStatus::ok);
  EXPECT_EQ(result.stderr_data.size(), 1048576u);
  EXPECT_EQ(result.stdout_data, "done\n");
}

TEST(RunRestic, StorageRefusalWhileRetryingEndsTheRunAtOnce) {
  std::vector<std::string> notices;
  RunControl control;
  control.retry_notice = [](const char* line, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(line);
  };
  control.retry_context = &notices;
  RunResult result;
  std::u16string retry =
      u"Load(<lock/1234>, 0, 0) returned error, retrying after 552.330144ms: SignatureDoesNotMatch: The request "
      u"signature we calculated does not match the signature you provided.";
  EXPECT_EQ(run(u"err some other line\nerr " + retry + u"\r\nhang", result, &control),
            ResticStatus::credentials_refused);
  EXPECT_EQ(message_of(result),
            u"The storage refused the credentials: SignatureDoesNotMatch: The request signature we calculated does "
            u"not match the signature you provided.");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], *to_utf8(retry));

  // Reported once without retrying: classified by the exit code.
  EXPECT_EQ(run(u"err Fatal: InvalidAccessKeyId: no such key\nexit 1", result, &control),
            ResticStatus::restic_failed);
}

TEST(RunRestic, TimeLimitAndCancelEndTheWholeProcessTree) {
  struct Case {
    uint32_t time_limit_ms;
    bool cancel;
    ResticStatus status;
  } cases[] = {{6000, false, ResticStatus::timeout}, {0, true, ResticStatus::cancelled}};
  for (const auto& c : cases) {
    struct State {
      Grandchild child;
      int polls = 0;
    } state;
    RunControl control;
    control.time_limit_ms = c.time_limit_ms;
    control.line_sink = Grandchild::sink;
    control.line_context = &state.child;
    if (c.cancel) {
      // Cancels once the grandchild runs (its start takes a while under Wine).
      control.cancel_poll = [](void* context) {
        auto* s = static_cast<State*>(context);
        return ++s->polls >= 5 && s->child.process ? 1 : 0;
      };
      control.cancel_context = &state;
    }
    RunResult result;
    EXPECT_EQ(run(u"spawn\nhang", result, &control), c.status);
    EXPECT_EQ(message_of(result), u"");
    EXPECT_EQ(result.exit_code, 0u);
    ASSERT_TRUE(state.child.process);
    EXPECT_EQ(WaitForSingleObject(state.child.process.get(), 5000), WAIT_OBJECT_0);
    EXPECT_EQ(running_children(), 0) << "the stand-in itself outlived the run";
  }
}

TEST(RunRestic, WithoutLimitItWaitsForTheEnd) {
  RunResult result;
  EXPECT_EQ(run(u"sleep 1500\nout late", result), ResticStatus::ok);
  EXPECT_EQ(result.stdout_data, "late\n");
}

TEST(RunRestic, ArgumentsReachResticUnchanged) {
  const std::u16string arguments[] = {
      u"plain", u"with blank", u"C:\\folder with blank\\", u"say \"hi\"", u"back\\\\\"quote", u"Größe ü €",
      u"\\\\server\\share\\", u"",
  };
  std::u16string line = u"ls";
  for (const auto& a : arguments) line += u" " + *quote_argument(a);
  auto options = u"k=v\0s3.x=a,b\0"s;
  RepositoryAccess access;
  access.repository = u"C:\\repo";
  access.password = u"pw";
  access.options = options.c_str();
  StandInScript guard(u"args");
  RunResult result;
  ASSERT_EQ(run_restic(stand_in().c_str(), &access, line.c_str(), nullptr, &result), ResticStatus::ok);
  std::string expected = "arg:-o\narg:k=v\narg:-o\narg:\"s3.x=a,b\"\narg:ls\n";
  for (const auto& a : arguments) expected += "arg:" + *to_utf8(a) + "\n";
  EXPECT_EQ(result.stdout_data, expected);
}

TEST(RunRestic, CredentialsReachResticOnlyThroughItsEnvironment) {
  SetEnvironmentVariableW(L"RESTIC_PASSWORD", L"inherited");
  SetEnvironmentVariableW(L"AWS_PROFILE", L"inherited-profile");
  auto environment = u"AWS_ACCESS_KEY_ID=AKIA\0"s;
  RepositoryAccess access;
  access.repository = u"s3:https://example.invalid/bucket";
  access.password = u"Pässword";
  access.environment = environment.c_str();
  access.secret_access_key = u"secret-key";
  StandInScript guard(
      u"env RESTIC_PASSWORD\nenv RESTIC_REPOSITORY\nenv AWS_PROFILE\nenv AWS_ACCESS_KEY_ID\nenv "
      u"AWS_SECRET_ACCESS_KEY\nargs");
  RunResult result;
  ASSERT_EQ(run_restic(stand_in().c_str(), &access, u"snapshots", nullptr, &result), ResticStatus::ok);
  EXPECT_EQ(result.stdout_data,
            "env:RESTIC_PASSWORD=Pässword\nenv:RESTIC_REPOSITORY=s3:https://example.invalid/bucket\n"
            "env:AWS_PROFILE unset\nenv:AWS_ACCESS_KEY_ID=AKIA\nenv:AWS_SECRET_ACCESS_KEY=secret-key\narg:snapshots\n");

  RepositoryAccess file_only;
  file_only.repository = u"C:\\repo";
  file_only.password_file = u"C:\\pw.txt";
  ASSERT_EQ(run_restic(stand_in().c_str(), &file_only, u"snapshots", nullptr, &result), ResticStatus::ok);
  EXPECT_EQ(result.stdout_data.substr(0, 48), "env:RESTIC_PASSWORD unset\nenv:RESTIC_REPOSITORY=");
  EXPECT_NE(result.stdout_data.find("env:AWS_PROFILE=inherited-profile\n"), std::string::npos);
  SetEnvironmentVariableW(L"RESTIC_PASSWORD", nullptr);
  SetEnvironmentVariableW(L"AWS_PROFILE", nullptr);
}

TEST(RunRestic, LogShowsLengthsNeverSecrets) {
  std::u16string folder = temp_folder(u"runner-log");
  std::u16string log = folder + u"\\run.log";
  DeleteFileW(as_wide(log.c_str()));
  set_log_path(log.c_str());
  RepositoryAccess access;
  access.repository = u"rest:https://user:topsecret@host/repo";
  access.password = u"hunter2hunter2";
  access.secret_access_key = u"AKIAsecretkey";
  RunResult result;
  StandInScript guard(u"err {\"message\":\"Fatal: wrong password\"}\nerr second\nexit 12");
  EXPECT_EQ(run_restic(stand_in().c_str(), &access, u"snapshots --json --no-lock", nullptr, &result),
            ResticStatus::wrong_password);
  // Every other way a run ends is logged alike.
  RunControl quick_limit;
  quick_limit.time_limit_ms = 1;
  struct Case {
    std::u16string program, script;
    const RunControl* control;
    ResticStatus status;
  } others[] = {
      {stand_in(), u"out {}", nullptr, ResticStatus::ok},
      {stand_in(), u"err Load(<lock/1>, 0, 0) returned error, retrying after 1s: InvalidAccessKeyId: unknown\nhang",
       nullptr, ResticStatus::credentials_refused},
      {stand_in(), u"hang", &quick_limit, ResticStatus::timeout},
      {folder + u"\\missing\\restic.exe", u"", nullptr, ResticStatus::start_failed},
  };
  for (const Case& c : others) {
    StandInScript script(c.script);
    EXPECT_EQ(run_restic(c.program.c_str(), &access, u"snapshots --json --no-lock", c.control, &result), c.status)
        << *to_utf8(c.script);
  }
  set_log_path(u"");
  std::string text = read_file(log);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("topsecret"), std::string::npos);
  EXPECT_EQ(text.find("AKIAsecretkey"), std::string::npos);
  auto count = [&text](const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("; password: 14 characters"), 1 + std::size(others));
  EXPECT_EQ(count("  AWS_SECRET_ACCESS_KEY: 13 characters"), 1 + std::size(others));
  EXPECT_NE(text.find("restic run: \"" + *to_utf8(stand_in()) + "\" snapshots --json --no-lock"), std::string::npos);
  EXPECT_NE(text.find("  repository: rest:https://***@host/repo; password: 14 characters"), std::string::npos);
  EXPECT_NE(text.find("  AWS_SECRET_ACCESS_KEY: 13 characters"), std::string::npos);
  EXPECT_NE(text.find("  (inherited AWS_*, MINIO_*, RESTIC_AWS_* variables left out)"), std::string::npos);
  EXPECT_NE(text.find(": wrong password or no key found"), std::string::npos);
  EXPECT_NE(text.find("  exit code 12 after "), std::string::npos);
  EXPECT_NE(text.find("  stderr: {\"message\":\"Fatal: wrong password\"} | second"), std::string::npos);
}

// Every way a run ends: on its own, stopped by a refusing sink, and by the
// time limit while the stand-in may still be starting.
TEST(RunRestic, LeavesNoHandleBehindAfterManyRuns) {
  Lines refusing;
  refusing.answer = ResticStatus::unexpected_output;
  RunControl sink_control;
  sink_control.line_sink = Lines::sink;
  sink_control.line_context = &refusing;
  RunControl quick_limit;
  quick_limit.time_limit_ms = 1;
  struct Case {
    const char16_t* script;
    const RunControl* control;
    ResticStatus status;
  } cases[] = {
      {u"out x\nerr y\nexit 1", nullptr, ResticStatus::restic_failed},
      {u"out refused\nhang", &sink_control, ResticStatus::unexpected_output},
      {u"hang", &quick_limit, ResticStatus::timeout},
  };
  std::string message;
  auto run_once = [&message](const Case& c) {
    RunResult result;
    StandInScript guard(c.script);
    ResticStatus status = run_restic(stand_in().c_str(), nullptr, u"version", c.control, &result);
    message = to_utf8(result.message).value_or("");
    return status;
  };
  for (const Case& c : cases) ASSERT_EQ(run_once(c), c.status) << message;  // warm-up: lazily made handles
  DWORD before = 0, after = 0;
  GetProcessHandleCount(GetCurrentProcess(), &before);
  for (int i = 0; i < 200; ++i) {
    const Case& c = cases[i % std::size(cases)];
    ASSERT_EQ(run_once(c), c.status) << i << ": " << message;
  }
  GetProcessHandleCount(GetCurrentProcess(), &after);
  EXPECT_EQ(after, before);
  EXPECT_EQ(running_children(), 0);
}

}  // namespace
}  // namespace tarnwick
