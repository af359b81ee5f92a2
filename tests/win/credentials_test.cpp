/*
 * Drives with_repository_credentials through a scripted host and a scripted operation, and checks
 * what it asks, runs, remembers and logs. A test queues answers for the password prompts and
 * results for the runs, then calls run(), which hands scripted_operation to the code under test;
 * the fakes record the prompts, log lines and credentials that pass through them. The password
 * cache, the host connection and the clock are process-wide, so the fixture resets them around
 * each test. Changes by other threads are mostly played by hooks at fixed points, which keeps
 * their order exact; the last test uses real threads.
 */
#include "credentials/credentials.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <utility>

#include "credentials/password_cache.h"
#include "plugin/host.h"
#include "snapshots/listing_cache.h"
#include "support/secret_buffer.h"
#include "support/text.h"
#include "support/win_util.h"

using namespace tarnwick;

namespace {

// ---- The host: a scripted request callback and a log window ----

struct Answer {
  // The return value of the callback. The text is copied out even when this is FALSE, so a test
  // can show that text typed before a cancel is ignored.
  BOOL ok;
  std::u16string text;
  bool fill_capacity = false;  // writes `text` repeated over the whole buffer, without a NUL
};

// One record for each call of the request callback, made before an answer is looked up, so a
// prompt without a scripted answer is counted too.
struct Prompt {
  int type;
  std::u16string title;
  std::u16string text;
  int capacity;
};

// Guards the three lists below, because the callbacks can run on worker threads. Tests read
// prompts without it where no other thread is running.
std::mutex host_mutex;
std::vector<Answer> answers;
std::vector<Prompt> prompts;
std::vector<std::pair<int, std::u16string>> log_window;

// Plays the user: takes the answers in order, one for each prompt. When the list is empty it
// returns FALSE without touching the buffer, so an unexpected prompt looks like a cancel and does
// not block the test.
BOOL WINAPI fake_request(int, int type, WCHAR* title, WCHAR* text, WCHAR* returned, int capacity) {
  std::lock_guard guard(host_mutex);
  prompts.push_back({type, as_u16(title), as_u16(text), capacity});
  if (answers.empty()) return FALSE;
  Answer answer = answers.front();
  answers.erase(answers.begin());
  if (answer.fill_capacity) {
    // Fills all units, the last one included. With capacity 512 and text "x", returned[0] to
    // returned[511] are x and no terminator follows, so the caller has to end the string itself.
    for (int i = 0; i < capacity; ++i) returned[i] = answer.text[i % answer.text.size()];
  } else {
    copy_truncated(as_u16(returned), capacity, answer.text);
  }
  return answer.ok;
}

// What another thread does when the connect line goes out: after the call
// began, before it looks up what is remembered.
void (*on_connect)() = nullptr;

// Records the line under the lock, then releases it before the hook runs. The mutex is not
// recursive, so a hook whose calls logged another line would deadlock if the lock were still held.
void WINAPI fake_log(int, int type, WCHAR* text) {
  {
    std::lock_guard guard(host_mutex);
    log_window.emplace_back(type, as_u16(text));
  }
  // exchange clears the pointer before the call is made, so the hook runs once even if it causes
  // another connect line.
  if (type == kLogConnect && on_connect) std::exchange(on_connect, nullptr)();
}

// Milliseconds, as the expiry test counts them. The cache reads this through fake_clock after
// set_password_clock; tests move it by assignment and never wait.
std::atomic<uint64_t> fake_now{1};
uint64_t fake_clock() { return fake_now.load(); }

// Returns a copy of the detail lines in the order they were logged. Connect lines are left out, so
// tests can compare the whole list without allowing for them.
std::vector<std::u16string> log_texts() {
  std::lock_guard guard(host_mutex);
  std::vector<std::u16string> texts;
  for (const auto& [type, text] : log_window)
    if (type == kLogDetails) texts.push_back(text);
  return texts;
}

// Counts lines that have both the connect type and the exact text; the bool adds 0 or 1. A connect
// line with other text is not counted.
int connect_lines() {
  std::lock_guard guard(host_mutex);
  int count = 0;
  for (const auto& [type, text] : log_window) count += type == kLogConnect && text == u"CONNECT \\";
  return count;
}

// ---- The operation: a scripted list of results; records every run ----

struct Run {
  // Strings are copied here so that a test can still read them after the call has returned and its
  // buffers are gone.
  std::u16string password;
  std::u16string secret_key;
  std::u16string password_file;
  int from_cache;
  uint64_t generation;
};

// Results are used by run number: the first run gets results[0], the second results[1]. Runs
// beyond the list succeed, so an empty script means that each run returns ok.
struct Script {
  explicit Script(std::vector<ResticStatus> results_ = {}, const char16_t* message_ = u"")
      : results(std::move(results_)), message(message_) {}
  std::vector<ResticStatus> results;
  const char16_t* message;
  std::vector<Run> runs;
  bool store_id = false;  // stores a repository id as an operation that read it would
  void (*during)() = nullptr;  // what another thread does while restic runs
};

// Stands where a restic call would be. The order matters: credentials are recorded as received,
// the repository id is stored, and then the hook runs, so a forget made by the hook comes after
// the id was stored and before the result is known.
ResticStatus scripted_operation(const OperationContext& context, void* state) {
  auto* script = static_cast<Script*>(state);
  const RepositoryAccess& access = *context.access;
  script->runs.push_back(
      {access.password, access.secret_access_key, access.password_file, context.from_cache, context.generation});
  copy_truncated(context.message, context.message_capacity, script->message);
  // The id is stored under the generation this run was given, which is how the cache can tell it
  // from results read before or after a forget.
  if (script->store_id) store_repository_id(*context.repository, std::string(64, 'e').c_str(), 1, context.generation);
  if (script->during) script->during();
  // The run was already appended, so its index is size minus 1: in the first run the size is 1 and
  // n is 0.
  size_t n = script->runs.size() - 1;
  return n < script->results.size() ? script->results[n] : ResticStatus::ok;
}

Repository repository(const char16_t* alias = u"Docs") {
  Repository r;
  r.alias = alias;
  r.location = u"C:\\backup";
  return r;
}

// `listed_path`: the host's path of a listing; null for other operations.
ResticStatus run(const Repository& r, Script& script, const char16_t* listed_path = nullptr) {
  // Settings and control keep their defaults. The message buffer goes in with text already in it
  // and is dropped on return; tests look at the status, the log and the recorded runs.
  Settings settings;
  RunControl control;
  char16_t message[512] = u"stale";
  return with_repository_credentials(settings, r, control, scripted_operation, &script, message, 512, listed_path);
}

class Credentials : public testing::Test {
 protected:
  void SetUp() override {
    HostConnection& h = host();
    h.request = fake_request;
    h.log = fake_log;
    h.connection_log = 1;
    // Together with connection_log = 1 this makes the first run of a test send a connect line,
    // which is also what triggers on_connect.
    h.connected = 0;
    register_host_services();
    forget_all_credentials();
    forget_cancelled_prompt();
    set_password_timeout(0, false);
    // Locked only after the calls above: a log line from one of them would reach fake_log, which
    // takes the same mutex. Clearing last also drops such lines.
    std::lock_guard guard(host_mutex);
    answers.clear();
    prompts.clear();
    log_window.clear();
  }
  void TearDown() override {
    // A hook that never fired would otherwise run in the next test that connects.
    on_connect = nullptr;
    set_password_clock(nullptr);
    forget_all_credentials();
  }

  // Replaces the whole list, so answers left over from an earlier step cannot be taken by a later
  // prompt.
  void answer(std::vector<Answer> list) {
    std::lock_guard guard(host_mutex);
    answers = std::move(list);
  }
};

// The first password ends with a space, which must reach restic untrimmed and must add the note to
// the second prompt. The refused password is not stored, so two typed passwords leave one entry.
TEST_F(Credentials, WrongThenRightPasswordRunsTwiceWithANoteAndIsRememberedOnce) {
  Repository docs = repository();
  answer({{TRUE, u"first "}, {TRUE, u"second"}});
  Script script{{ResticStatus::wrong_password, ResticStatus::ok}};
  EXPECT_EQ(run(docs, script), ResticStatus::ok);

  ASSERT_EQ(script.runs.size(), 2u);
  EXPECT_EQ(script.runs[0].password, u"first ");
  EXPECT_EQ(script.runs[1].password, u"second");
  EXPECT_EQ(script.runs[1].from_cache, 0);
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0].type, kRequestPassword);
  EXPECT_EQ(prompts[0].capacity, 512);
  EXPECT_EQ(prompts[0].title, u"Docs - Restic repository password");
  EXPECT_EQ(prompts[0].text, u"Enter password for repository 'Docs':");
  EXPECT_EQ(prompts[1].text,
            u"Wrong password. Note: the password you entered ends with a space. Enter password for 'Docs':");
  EXPECT_EQ(log_texts(),
            (std::vector<std::u16string>{u"[Docs] Password refused by restic", u"[Docs] Password accepted"}));
  EXPECT_EQ(connect_lines(), 1);
  EXPECT_EQ(count_remembered_passwords(), 1u);

  // The next call uses what was remembered without asking.
  Script again{{ResticStatus::ok}};
  // The alias is written in capitals here, yet finds the entry stored for Docs: aliases are
  // matched without regard to case.
  EXPECT_EQ(run(repository(u"DOCS"), again), ResticStatus::ok);
  ASSERT_EQ(again.runs.size(), 1u);
  EXPECT_EQ(again.runs[0].password, u"second");
  EXPECT_EQ(again.runs[0].from_cache, 1);
  EXPECT_EQ(prompts.size(), 2u);
}

TEST_F(Credentials, ThreeWrongPasswordsGiveStatus4AfterThreePrompts) {
  // The fourth answer would be taken if the limit of three attempts were exceeded; the prompt
  // count below shows that it stays in the list.
  answer({{TRUE, u"a"}, {TRUE, u"b"}, {TRUE, u"c"}, {TRUE, u"never asked"}});
  Script script{{ResticStatus::wrong_password, ResticStatus::wrong_password, ResticStatus::wrong_password}};
  EXPECT_EQ(run(repository(), script), ResticStatus::wrong_password);
  EXPECT_EQ(script.runs.size(), 3u);
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(prompts[0].text, u"Enter password for repository 'Docs':");
  EXPECT_EQ(prompts[1].text, u"Wrong password. Enter password for 'Docs':");
  EXPECT_EQ(prompts[2].text, u"Wrong password. Enter password for 'Docs':");
  EXPECT_EQ(count_remembered_passwords(), 0u);
}

TEST_F(Credentials, CancelledOrEmptyPromptEndsWithStatus12WithoutARun) {
  // Two ways to give no password: a FALSE return, where the typed text must be ignored, and a TRUE
  // return with empty text. Both must end the call before the operation is started.
  for (const auto& [a, alias] : {std::pair{Answer{FALSE, u"typed"}, u"Docs"}, std::pair{Answer{TRUE, u""}, u"Other"}}) {
    answer({a});
    Repository r = repository();
    r.alias = alias;
    Script script;
    EXPECT_EQ(run(r, script), ResticStatus::cancelled);
    EXPECT_TRUE(script.runs.empty());
  }
  host().request = nullptr;  // no request callback: nothing can be asked
  Script script;
  EXPECT_EQ(run(repository(), script), ResticStatus::cancelled);
  EXPECT_EQ(count_remembered_passwords(), 0u);
}

TEST_F(Credentials, AListingOfTheSamePathRightAfterACancelledOneIsNotAskedAgainAndSaysSo) {
  // The host lists again right after a cancelled listing: that listing is cancelled too, unasked.
  answer({{FALSE, u""}, {TRUE, u"never asked"}});
  Script cancelled, again;
  EXPECT_EQ(run(repository(), cancelled, u"\\Docs\\snapshots"), ResticStatus::cancelled);
  // Same path and same repository in other capitals, so the cancel still applies. The queued TRUE
  // answer would let the call run if a prompt were shown, and the checks below would then fail.
  EXPECT_EQ(run(repository(u"DOCS"), again, u"\\Docs\\snapshots"), ResticStatus::cancelled);
  EXPECT_TRUE(again.runs.empty());
  EXPECT_EQ(prompts.size(), 1u);
  std::vector<std::u16string> lines = log_texts();
  ASSERT_EQ(lines.size(), 1u);
  // The elapsed milliseconds vary from run to run, so just the text before and after the number is
  // compared. The line names the alias as this second call spelled it.
  EXPECT_TRUE(lines[0].starts_with(u"[DOCS] \\Docs\\snapshots: a prompt was cancelled ")) << as_wide(lines[0].c_str());
  EXPECT_TRUE(lines[0].ends_with(u" ms ago, so none is shown again at once; open the folder again to be asked"));
}

TEST_F(Credentials, ACancelledListingHoldsBackNothingButTheSameListing) {
  // Each case first cancels a listing of \Docs\snapshots and then makes one call that differs in
  // repository, path or kind. The prompts field counts those of the second call alone.
  struct Case {
    const char* what;
    const char16_t* alias;
    const char16_t* listed_path;  // null: a copy or properties
    bool with_key;
    std::vector<ResticStatus> results;
    std::vector<Answer> answers;
    size_t prompts;
  };
  const Case cases[] = {
      {"another folder", u"Docs", u"\\Docs\\hosts", false, {ResticStatus::ok}, {{TRUE, u"pw"}}, 1},
      {"a copy", u"Docs", nullptr, false, {ResticStatus::ok}, {{TRUE, u"pw"}}, 1},
      {"another repository", u"Other", u"\\Docs\\snapshots", false, {ResticStatus::ok}, {{TRUE, u"pw"}}, 1},
      {"wrong password, try again", u"Docs", nullptr, false, {ResticStatus::wrong_password, ResticStatus::ok},
       {{TRUE, u"bad"}, {TRUE, u"pw"}}, 2},
      {"refused S3 key", u"Docs", u"\\Docs\\tags", true, {ResticStatus::credentials_refused, ResticStatus::ok},
       {{TRUE, u"key1"}, {TRUE, u"pw"}, {TRUE, u"key2"}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forget_all_credentials();
    // A cancel left from the previous case could end the first listing below unasked, and the
    // prompt count would then be one short.
    forget_cancelled_prompt();
    {
      std::lock_guard guard(host_mutex);
      prompts.clear();
    }
    Repository docs = repository();
    // With an access key id and no secret, the S3 key is asked before the password. The
    // refused-key case thus needs three prompts after the cancel: key, password, and the key
    // again.
    if (c.with_key) ASSERT_TRUE(docs.environment.append(u"AWS_ACCESS_KEY_ID", u"AKIA1"));
    answer({{FALSE, u""}});
    Script cancelled;
    ASSERT_EQ(run(docs, cancelled, u"\\Docs\\snapshots"), ResticStatus::cancelled);

    Repository r = docs;
    r.alias = c.alias;
    answer(c.answers);
    Script script{c.results};
    EXPECT_EQ(run(r, script, c.listed_path), ResticStatus::ok);
    // The 1 is the cancelled prompt. For "wrong password, try again" the total is 1 + 2 = 3: the
    // retry prompt within a call is not held back either.
    EXPECT_EQ(prompts.size(), 1 + c.prompts);
  }
}

// With a password command restic gets the password itself, so the recorded password is empty. What
// is remembered is the fact that it worked, which is why the second run has from_cache set while
// the password count stays 0.
TEST_F(Credentials, PasswordCommandIsAcceptedWithoutPromptAndUsedFromCacheLater) {
  Repository docs = repository();
  docs.PasswordCommand = u"\"C:\\Tools\\pw.exe\"";
  Script script{{ResticStatus::ok}};
  EXPECT_EQ(run(docs, script), ResticStatus::ok);
  EXPECT_TRUE(prompts.empty());
  EXPECT_EQ(script.runs[0].password, u"");
  EXPECT_EQ(log_texts(), (std::vector<std::u16string>{u"[Docs] Credentials accepted"}));
  EXPECT_EQ(count_remembered_passwords(), 0u);  // an acceptance entry holds no secret

  // A refusal here cannot be cured by typing, since the password comes from the command. The
  // status is returned after one run and the acceptance entry is dropped.
  Script again{{ResticStatus::wrong_password}};
  EXPECT_EQ(run(docs, again), ResticStatus::wrong_password);
  ASSERT_EQ(again.runs.size(), 1u);  // no prompt, no retry
  EXPECT_EQ(again.runs[0].from_cache, 1);
  EXPECT_TRUE(prompts.empty());
  EXPECT_EQ(log_texts().back(), u"[Docs] The remembered password was refused by restic and forgotten");
}

TEST_F(Credentials, RefusedS3KeyIsAskedAgainWithTheRefusedText) {
  Repository docs = repository();
  // The lower-case name must be recognised as well, because Windows environment names ignore case.
  ASSERT_TRUE(docs.environment.append(u"aws_access_key_id", u"AKIA1"));
  // Used in the order key, password, key. After the refusal just the key is asked again, and the
  // second run reuses the typed password "pw".
  answer({{TRUE, u"key1"}, {TRUE, u"pw"}, {TRUE, u"key2"}});
  Script script({ResticStatus::credentials_refused, ResticStatus::ok}, u"SignatureDoesNotMatch");
  EXPECT_EQ(run(docs, script), ResticStatus::ok);

  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(prompts[0].title, u"Docs - S3 secret access key");
  EXPECT_EQ(prompts[0].text, u"Enter the S3 secret access key of AKIA1 for repository 'Docs':");
  EXPECT_EQ(prompts[1].text, u"Enter password for repository 'Docs':");
  EXPECT_EQ(prompts[2].text,
            u"The storage refused the key. Enter the S3 secret access key of AKIA1 for repository 'Docs':");
  ASSERT_EQ(script.runs.size(), 2u);
  EXPECT_EQ(script.runs[1].password, u"pw");
  EXPECT_EQ(script.runs[1].secret_key, u"key2");
  EXPECT_EQ(log_texts(),
            (std::vector<std::u16string>{u"[Docs] S3 secret key refused by the storage: SignatureDoesNotMatch",
                                         u"[Docs] Password accepted"}));

  // Cancelling the refused-key prompt ends the call.
  forget_all_credentials();
  answer({{TRUE, u"key1"}, {TRUE, u"pw"}, {FALSE, u""}});
  // No run succeeded, so the password typed in this call has not been proven and must not be
  // remembered.
  Script cancelled{{ResticStatus::credentials_refused}};
  EXPECT_EQ(run(docs, cancelled), ResticStatus::cancelled);
  EXPECT_EQ(count_remembered_passwords(), 0u);
}

TEST_F(Credentials, RememberedPasswordRefusedIsForgottenAndAskedWithTheRetryText) {
  Repository docs = repository();
  // Seeds the cache directly, so the first run starts from a remembered password without a prompt.
  // The current generation is passed to show that no forget lies in between.
  ASSERT_TRUE(remember_credentials(u"Docs", u"old", nullptr, current_generation()));
  answer({{TRUE, u"new"}});
  Script script{{ResticStatus::wrong_password, ResticStatus::ok}};
  EXPECT_EQ(run(docs, script), ResticStatus::ok);
  ASSERT_EQ(script.runs.size(), 2u);
  EXPECT_EQ(script.runs[0].from_cache, 1);
  EXPECT_EQ(script.runs[1].from_cache, 0);
  EXPECT_GT(script.runs[1].generation, script.runs[0].generation);  // results of the first run are discarded
  // One prompt, and already with the retry text although nothing was typed in this call: the
  // refused password was the remembered one.
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].text, u"Wrong password. Enter password for 'Docs':");
  EXPECT_EQ(log_texts()[0], u"[Docs] The remembered password was refused by restic and forgotten");
}

TEST_F(Credentials, ChangedIniForgetsTheRememberedPasswordAndRunsWithThePasswordFile) {
  // The entry holds a typed password, while the repository below names a password file. This
  // mismatch makes the look-up drop the entry, so "typed" must not be passed to restic along with
  // the file.
  ASSERT_TRUE(remember_credentials(u"Docs", u"typed", nullptr, current_generation()));
  Repository docs = repository();
  docs.PasswordFile = u"C:\\pw.txt";
  Script script{{ResticStatus::ok}};
  EXPECT_EQ(run(docs, script), ResticStatus::ok);
  ASSERT_EQ(script.runs.size(), 1u);
  EXPECT_EQ(script.runs[0].password, u"");
  EXPECT_EQ(script.runs[0].password_file, u"C:\\pw.txt");
  EXPECT_EQ(script.runs[0].from_cache, 0);
  EXPECT_EQ(log_texts(),
            (std::vector<std::u16string>{
                u"[Docs] The remembered credentials were forgotten: the INI file changed how they are given",
                u"[Docs] Credentials accepted"}));
}

// An id stored during a run survives only if the run proves the credentials. A general failure
// proves nothing; path_not_found does, because restic had to open the repository to find that the
// path is missing.
TEST_F(Credentials, WhatUnprovenCredentialsReadIsForgottenUnlessTheyAreKept) {
  Repository docs = repository();
  docs.PasswordCommand = u"pw";
  Script failed{{ResticStatus::restic_failed}};
  failed.store_id = true;
  EXPECT_EQ(run(docs, failed), ResticStatus::restic_failed);
  EXPECT_FALSE(get_repository_id(docs, nullptr, nullptr));

  Script accepted{{ResticStatus::path_not_found}};
  accepted.store_id = true;
  EXPECT_EQ(run(docs, accepted), ResticStatus::path_not_found);
  EXPECT_TRUE(get_repository_id(docs, nullptr, nullptr));
}

TEST_F(Credentials, AForgetWhileTheOperationRunsIsNotUndoneByItsEnd) {
  struct Case {
    const char* what;
    void (*during)();
    bool remembered;
  };
  const Case cases[] = {
      {"disconnect or forget entry", [] { forget_all_credentials(); }, false},
      {"this repository's entry forgotten",
       [] {
         // Stores an entry first so that there is one to forget. The recall yields its sequence
         // number, which forget_remembered needs to name that entry; the differing capitals show
         // that it counts as the same repository.
         ASSERT_TRUE(remember_credentials(u"DOCS", u"other", nullptr, current_generation()));
         uint64_t sequence = 0;
         SecretBuffer<char16_t, kCredentialUnits> buffer;
         ASSERT_TRUE(recall_credentials(u"Docs", buffer.data(), &sequence));
         (void)forget_remembered(u"Docs", sequence);
       },
       false},
      {"another repository's entry forgotten",
       [] {
         // The same steps for another alias. Forgetting it must not affect the running call, so
         // the password and id of Docs are kept.
         ASSERT_TRUE(remember_credentials(u"Other", u"other", nullptr, current_generation()));
         uint64_t sequence = 0;
         SecretBuffer<char16_t, kCredentialUnits> buffer;
         ASSERT_TRUE(recall_credentials(u"Other", buffer.data(), &sequence));
         (void)forget_remembered(u"Other", sequence);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forget_all_credentials();
    {
      std::lock_guard guard(host_mutex);
      log_window.clear();
    }
    answer({{TRUE, u"typed"}});
    Script script{{ResticStatus::ok}};
    script.store_id = true;
    script.during = c.during;
    EXPECT_EQ(run(repository(), script), ResticStatus::ok);
    // In the last case the entry of Other is already gone, so the 1 counted here is the entry of
    // Docs.
    EXPECT_EQ(count_remembered_passwords(), c.remembered ? 1u : 0u);
    EXPECT_EQ(get_repository_id(repository(), nullptr, nullptr), c.remembered);
    EXPECT_EQ(log_texts(), (std::vector<std::u16string>{
                               c.remembered ? u"[Docs] Password accepted"
                                            : u"[Docs] Credentials not remembered: they were forgotten while "
                                              u"restic ran with them"}));

    // The next call asks again unless the password was kept.
    answer({{TRUE, u"typed"}});
    Script again{{ResticStatus::ok}};
    // Prompts are not cleared between the cases, so the second call is measured by the difference.
    size_t asked = prompts.size();
    EXPECT_EQ(run(repository(), again), ResticStatus::ok);
    EXPECT_EQ(prompts.size() - asked, c.remembered ? 0u : 1u);
  }
}

// The password timed out while the timer had not run yet (a laptop that slept
// past PasswordTimeoutSeconds): the look-up finds it expired and forgets it
// before the prompt. That forget came before this call asked, so what is
// typed now is kept.
TEST_F(Credentials, APasswordTypedAfterAnExpiryNoticedAtTheLookUpIsRemembered) {
  fake_now = 1000;
  set_password_clock(fake_clock);
  set_password_timeout(60, false);
  ASSERT_TRUE(remember_credentials(u"Docs", u"old", nullptr, current_generation()));
  // The entry was stored at 1000 and the clock now shows 62000, an age of 61 seconds against a
  // limit of 60.
  fake_now = 1000 + 61 * 1000;
  answer({{TRUE, u"typed"}});
  Script script{{ResticStatus::ok}};
  script.store_id = true;
  EXPECT_EQ(run(repository(), script), ResticStatus::ok);
  ASSERT_EQ(prompts.size(), 1u);
  // The first-time text, not the retry text: an expired password was never refused.
  EXPECT_EQ(prompts[0].text, u"Enter password for repository 'Docs':");
  EXPECT_EQ(count_remembered_passwords(), 1u);
  EXPECT_TRUE(get_repository_id(repository(), nullptr, nullptr));
  std::vector<std::u16string> lines = log_texts();
  EXPECT_NE(std::find(lines.begin(), lines.end(), u"[Docs] Password accepted"), lines.end());
  for (const auto& line : lines) EXPECT_EQ(line.find(u"not remembered"), std::u16string::npos);

  Script again{{ResticStatus::ok}};
  EXPECT_EQ(run(repository(), again), ResticStatus::ok);
  EXPECT_EQ(prompts.size(), 1u);
  EXPECT_EQ(again.runs[0].password, u"typed");
}

// Another thread forgets and remembers a new password after this call began
// and before it looks up what is remembered: the call runs with the new
// password, and results read before that forget are not taken for its own.
TEST_F(Credentials, AForgetBeforeTheLookUpLiesBeforeTheOperation) {
  ASSERT_TRUE(remember_credentials(u"Docs", u"old", nullptr, current_generation()));
  // Static, because a lambda that captures nothing is needed for the plain function pointer
  // on_connect, and it can still reach a static variable.
  static uint64_t forgotten_at = 0;
  on_connect = [] {
    forget_all_credentials();
    forgotten_at = current_generation();
    ASSERT_TRUE(remember_credentials(u"Docs", u"new", nullptr, current_generation()));
  };
  Script script{{ResticStatus::ok}};
  script.store_id = true;
  EXPECT_EQ(run(repository(), script), ResticStatus::ok);
  ASSERT_EQ(script.runs.size(), 1u);
  EXPECT_EQ(script.runs[0].password, u"new");
  EXPECT_EQ(script.runs[0].from_cache, 1);
  // The run must carry a generation no older than the forget in the hook. With the generation from
  // the start of the call, the id it stores would count as read before the forget and be lost.
  EXPECT_GE(script.runs[0].generation, forgotten_at);
  EXPECT_TRUE(get_repository_id(repository(), nullptr, nullptr));  // what it read is kept
}

TEST_F(Credentials, PasswordsAreCutTo511UnitsAndKeepEverySurrogateUnit) {
  struct Case {
    Answer answer;
    std::u16string expected;
  };
  // The first answer fills all 512 units without a terminator, which leaves 511 for the password.
  // The second holds a valid surrogate pair and two lone surrogates, which must survive unchanged.
  // Its literals are split because the c after \xD800 would be read as another hex digit.
  const Case cases[] = {
      {{TRUE, u"x", true}, std::u16string(511, u'x')},
      {{TRUE,
        u"a\U0001F600b\xD800"
        u"c\xDFFF"},
       u"a\U0001F600b\xD800"
       u"c\xDFFF"},
  };
  for (const Case& c : cases) {
    forget_all_credentials();
    answer({c.answer});
    Script script{{ResticStatus::ok, ResticStatus::ok}};
    EXPECT_EQ(run(repository(), script), ResticStatus::ok);
    // No answer is left, so a prompt here would count as a cancel. Success shows that the stored
    // copy was used, and the comparison below that it lost no unit.
    EXPECT_EQ(run(repository(), script), ResticStatus::ok);  // from the cache
    ASSERT_EQ(script.runs.size(), 2u);
    EXPECT_EQ(script.runs[0].password, c.expected);
    EXPECT_EQ(script.runs[1].password, c.expected);
    EXPECT_EQ(script.runs[1].from_cache, 1);
  }
}

TEST_F(Credentials, ConnectLineGoesOutOncePerConnectionWhileThreadsRunAndForget) {
  Repository docs = repository();
  // The password command keeps the 200 calls free of prompts, so no answers are needed and each
  // can succeed whatever the other thread forgets.
  docs.PasswordCommand = u"pw";
  std::atomic<bool> stop{false};
  std::thread forgetter([&] {
    while (!stop) forget_all_credentials();
  });
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // Each call has its own script, because scripted_operation appends to runs without a lock.
        Script script{{ResticStatus::ok}};
        script.store_id = true;
        if (run(docs, script) != ResticStatus::ok) ++failures;
      }
    });
  }
  // The workers are joined before stop is set, so forgets keep coming for as long as calls run.
  for (std::thread& w : workers) w.join();
  stop = true;
  forgetter.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(connect_lines(), 1);

  host().connected = 0;  // the host disconnected
  Script script;
  EXPECT_EQ(run(docs, script), ResticStatus::ok);
  EXPECT_EQ(connect_lines(), 2);

  host().connected = 0;
  host().connection_log = 0;
  // With the connection log off nothing is sent even though the host is disconnected, so the count
  // stays at 2.
  EXPECT_EQ(run(docs, script), ResticStatus::ok);
  EXPECT_EQ(connect_lines(), 2);
}

}  // namespace
