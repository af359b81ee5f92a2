/*
 * Drives the in-memory store of repository credentials from outside: remembering, recalling,
 * forgetting, evicting and timing out entries, then wiping and freeing the page that holds them.
 * The fixture installs a settable clock and a sink that collects log lines, so a test moves time
 * through fake_now and finds the output in posted_lines. Two numbers guard against stale work: a
 * generation, taken before an operation and handed to remember_credentials, and a sequence, given
 * out by recall_credentials and handed back to touch or forget that same entry.
 */
#include "credentials/password_cache.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "credentials/password_slots.h"
#include "credentials/process_lock.h"
#include "plugin/host.h"
#include "snapshots/listing_cache.h"
#include "support/log.h"
#include "support/secret_buffer.h"
#include "support/win_util.h"

using namespace tarnwick;

namespace {

// Lines for the host's log window written under the lock are held until a
// host call delivers them; here the test plays the host's next calls.
std::mutex lines_mutex;
std::vector<std::u16string> posted_lines;

void collect_line(const char16_t* text) {
  std::lock_guard guard(lines_mutex);
  posted_lines.emplace_back(text);
}

// Looks for an exact match of the whole line. The time limit is checked after the search, so even
// a limit of 0 gives one delivery and one look.
bool wait_for_line(const std::u16string& line, DWORD timeout_ms = 5000) {
  for (uint64_t start = GetTickCount64();; Sleep(20)) {
    // Called before the guard is taken: the delivery may run collect_line on this thread, and
    // locking a std::mutex twice from one thread is undefined.
    deliver_held_host_lines();
    {
      std::lock_guard guard(lines_mutex);
      if (std::find(posted_lines.begin(), posted_lines.end(), line) != posted_lines.end()) return true;
    }
    if (GetTickCount64() - start > timeout_ms) return false;
  }
}

void WINAPI ignore_log(int, int, WCHAR*) {}

// Counts milliseconds: a timeout of 10 seconds runs out 10000 later. Atomic, so that a clock call
// from another thread needs no lock.
std::atomic<uint64_t> fake_now{1};
uint64_t fake_clock() { return fake_now.load(); }

const PasswordCacheSlot* slots() { return static_cast<const PasswordCacheSlot*>(password_page_info().address); }

bool page_all_zero() {
  PasswordPageInfo page = password_page_info();
  auto bytes = static_cast<const unsigned char*>(page.address);
  // A page that is gone counts as a failure, not as zeroed. The null test has to come first,
  // because all_of reads through the address.
  return page.address && std::all_of(bytes, bytes + page.size, [](unsigned char b) { return b == 0; });
}

// Whether the slot of `alias` is in use, read under the process-wide lock
// without running expiry.
bool slot_in_use(const char16_t* alias) {
  const PasswordCacheSlot* page = slots();
  SharedLock guard(process_lock());
  return page && find_slot(page, alias) >= 0;
}

Repository repository(const char16_t* alias) {
  Repository r;
  r.alias = alias;
  r.location = u"C:\\backup";
  return r;
}

// Something read with the credentials of `alias`, to see it forgotten with them.
void cache_something(const char16_t* alias) {
  store_repository_id(repository(alias), std::string(64, 'f').c_str(), 1, current_generation());
}
bool something_cached(const char16_t* alias) { return get_repository_id(repository(alias), nullptr, nullptr); }

class PasswordCache : public testing::Test {
 protected:
  // Forgetting may itself write lines, so the order at the end matters: forget, deliver what is
  // held, then clear the list. The eviction test, which expects exactly one line, could otherwise
  // count leftovers.
  void SetUp() override {
    HostConnection& h = host();
    h.log = ignore_log;
    h.connected = 1;
    register_host_services();
    set_host_log_sink(collect_line);
    fake_now = 1;
    set_password_clock(fake_clock);
    set_password_timeout(0, false);
    forget_all_credentials();
    deliver_held_host_lines();  // what an earlier test left
    std::lock_guard guard(lines_mutex);
    posted_lines.clear();
  }
  void TearDown() override {
    forget_all_credentials();
    set_password_clock(nullptr);
  }
};

TEST_F(PasswordCache, PageIsLockedAndZeroedAfterForget) {
  ASSERT_TRUE(remember_credentials(u"Docs", u"password", u"key", current_generation()));
  PasswordPageInfo page = password_page_info();
  ASSERT_NE(page.address, nullptr);
  EXPECT_TRUE(page.locked);
  EXPECT_EQ(page.size % 4096, 0u);
  EXPECT_GE(page.size, sizeof(PasswordCacheSlot) * kPasswordSlotCount);
  MEMORY_BASIC_INFORMATION region{};
  ASSERT_NE(VirtualQuery(page.address, &region, sizeof region), 0u);
  EXPECT_EQ(region.State, static_cast<DWORD>(MEM_COMMIT));
  EXPECT_EQ(region.Protect, static_cast<DWORD>(PAGE_READWRITE));
  // Stored as Docs and looked up as docs: aliases match whatever their letter case.
  EXPECT_TRUE(slot_in_use(u"docs"));

  forget_all_credentials();
  EXPECT_TRUE(page_all_zero());
}

TEST_F(PasswordCache, RecallGivesBackBothHalvesExactly) {
  // The literal is split because a hex escape takes in all the hex digits that follow: in one
  // piece, \xD800d would be read as a single number. Joined, the password has six units: p, the
  // two of the pair, w, D800 and d.
  std::u16string password =
      u"p\U0001F600w\xD800"
      u"d";  // a pair and a lone surrogate
  ASSERT_TRUE(remember_credentials(u"Docs", password.c_str(), u"key", current_generation()));
  // An empty half and a null half both count as not given, so this entry is in use with kinds 0.
  ASSERT_TRUE(remember_credentials(u"Accepted", u"", nullptr, current_generation()));

  SecretBuffer<char16_t, kCredentialUnits> buffer;
  uint64_t sequence = 0;
  unsigned kinds = 0;
  ASSERT_TRUE(recall_credentials(u"DOCS", buffer.data(), &sequence, &kinds));
  EXPECT_EQ(std::u16string(buffer.data()), password);
  EXPECT_EQ(std::u16string(buffer.data() + kSecretUnits), u"key");
  EXPECT_EQ(kinds, kRememberedPassword | kRememberedSecretKey);
  EXPECT_GT(sequence, 0u);

  ASSERT_TRUE(recall_credentials(u"Accepted", buffer.data(), &sequence, &kinds));
  EXPECT_EQ(kinds, 0u);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(count_remembered_passwords(), 1u);  // acceptance entries are not counted

  EXPECT_FALSE(recall_credentials(u"Unknown", buffer.data(), &sequence, &kinds));
  // A failed recall leaves the whole buffer zeroed, so nothing recalled earlier stays behind in
  // it.
  EXPECT_TRUE(std::all_of(buffer.data(), buffer.data() + kCredentialUnits, [](char16_t c) { return c == 0; }));
}

TEST_F(PasswordCache, NinthRepositoryEvictsTheLeastRecentlyUsedWithWhatWasReadWithIt) {
  set_password_timeout(0, true);
  const char16_t* aliases[] = {u"r0", u"r1", u"r2", u"r3", u"r4", u"r5", u"r6", u"r7"};
  for (const char16_t* alias : aliases) {
    // Gives each alias its own time: r0 is used at 2, r1 at 3 and so on up to r7 at 9. The touch
    // below moves r0 to 10, which leaves r1 at 3 as the oldest.
    ++fake_now;
    ASSERT_TRUE(remember_credentials(alias, u"pw", nullptr, current_generation()));
    cache_something(alias);
  }
  // r0 is used again; r1 is now the one used longest ago.
  SecretBuffer<char16_t, kCredentialUnits> buffer;
  uint64_t sequence = 0;
  ASSERT_TRUE(recall_credentials(u"r0", buffer.data(), &sequence));
  ++fake_now;
  touch_remembered(u"r0", sequence);

  // Replacing an entry under another letter case evicts nothing.
  ASSERT_TRUE(remember_credentials(u"R5", u"new", nullptr, current_generation()));
  // All eight slots are taken, so this needs an eviction. Had R5 taken a slot of its own, r1 would
  // have gone then and r2 now; the check of r2 and the count of one line rule that out.
  ASSERT_TRUE(remember_credentials(u"ninth", u"pw", nullptr, current_generation()));
  EXPECT_TRUE(
      wait_for_line(u"[r1] Password forgotten, and what was read with it, to make room for another "
                    u"repository's (8 are remembered at most)"));
  EXPECT_FALSE(slot_in_use(u"r1"));
  EXPECT_FALSE(something_cached(u"r1"));
  for (const char16_t* alias : {u"r0", u"r2", u"r5", u"r7", u"ninth"}) EXPECT_TRUE(slot_in_use(alias));
  EXPECT_TRUE(something_cached(u"r0"));
  std::lock_guard guard(lines_mutex);
  EXPECT_EQ(posted_lines.size(), 1u);
}

TEST_F(PasswordCache, ForgetAndTouchActOnlyOnTheEntryThatWasRead) {
  SecretBuffer<char16_t, kCredentialUnits> buffer;
  // Storing under the same alias again gives the entry a new sequence, so a thread that still
  // holds the first one cannot forget what replaced it.
  uint64_t first = 0, second = 0;
  ASSERT_TRUE(remember_credentials(u"Docs", u"one", nullptr, current_generation()));
  ASSERT_TRUE(recall_credentials(u"Docs", buffer.data(), &first));
  ASSERT_TRUE(remember_credentials(u"Docs", u"two", nullptr, current_generation()));  // another thread replaced it
  ASSERT_TRUE(recall_credentials(u"Docs", buffer.data(), &second));
  EXPECT_NE(first, second);
  cache_something(u"Docs");

  forget_remembered(u"Docs", first);
  EXPECT_TRUE(slot_in_use(u"Docs"));
  EXPECT_TRUE(something_cached(u"Docs"));
  forget_remembered(u"Docs", second);
  EXPECT_FALSE(slot_in_use(u"Docs"));
  EXPECT_FALSE(something_cached(u"Docs"));
}

// An operation types a password, restic runs, and only then are the
// credentials remembered: what happened meanwhile decides whether they are.
TEST_F(PasswordCache, TypedCredentialsAreRefusedOnlyAfterAForgetOfThoseCredentials) {
  struct Case {
    const char* meanwhile;
    void (*happen)();
    bool remembered;
  };
  const Case cases[] = {
      // Another thread's run with a wrong password drops what was read, but
      // takes back nothing this operation typed.
      {"a run whose credentials were not kept", [] { forget_listings_unless_remembered(u"Docs"); }, true},
      {"the repository's credentials forgotten",
       [] {
         // forget_repository_listings is called with the process lock already held exclusively;
         // the other two forget calls in this table are made without it.
         ExclusiveLock guard(process_lock());
         forget_repository_listings(u"Docs");
       },
       false},
      {"everything forgotten", [] { forget_all_credentials(); }, false},
      {"another repository forgotten",
       [] {
         ExclusiveLock guard(process_lock());
         forget_repository_listings(u"Other");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meanwhile);
    forget_all_credentials();
    cache_something(u"Docs");
    // Taken after the clean start and before the event. Taken earlier, the forget_all_credentials
    // above would count as well and all four rows would be refused; taken after happen(), none
    // would.
    uint64_t generation = current_generation();
    c.happen();
    EXPECT_EQ(remember_credentials(u"Docs", u"typed", nullptr, generation), c.remembered);
    EXPECT_EQ(slot_in_use(u"Docs"), c.remembered);
  }
  // What the unkept run read is gone even though the password stays.
  forget_all_credentials();
  cache_something(u"Docs");
  uint64_t generation = current_generation();
  forget_listings_unless_remembered(u"Docs");
  EXPECT_FALSE(something_cached(u"Docs"));
  EXPECT_TRUE(remember_credentials(u"Docs", u"typed", nullptr, generation));
}

TEST_F(PasswordCache, ResetOnUseKeepsAnEntryAliveOnlyWhenSwitchedOn) {
  for (bool reset_on_use : {true, false}) {
    forget_all_credentials();
    set_password_timeout(10, reset_on_use);
    fake_now = 1000;
    ASSERT_TRUE(remember_credentials(u"Docs", u"pw", nullptr, current_generation()));
    SecretBuffer<char16_t, kCredentialUnits> buffer;
    uint64_t sequence = 0;
    fake_now = 7000;
    ASSERT_TRUE(recall_credentials(u"Docs", buffer.data(), &sequence));
    // Remembered at 1000 with 10 s, the entry runs out at 11000. With reset on use, this touch at
    // 7000 moves that to 17000, so it is still there at 13000 and gone at exactly 17000: reaching
    // the limit already counts as expired.
    touch_remembered(u"Docs", sequence);
    fake_now = 13000;
    EXPECT_EQ(count_remembered_passwords(), reset_on_use ? 1u : 0u) << reset_on_use;
    fake_now = 17000;
    EXPECT_EQ(count_remembered_passwords(), 0u) << reset_on_use;
  }
}

TEST_F(PasswordCache, ShorterTimeoutForgetsAtOnceAndZeroNeverExpires) {
  ASSERT_TRUE(remember_credentials(u"Docs", u"pw", nullptr, current_generation()));
  fake_now += 100'000'000;
  EXPECT_EQ(count_remembered_passwords(), 1u);
  set_password_timeout(50, false);
  // slot_in_use runs no expiry of its own, so the slot must have been emptied by the time
  // set_password_timeout returned.
  EXPECT_FALSE(slot_in_use(u"Docs"));
}

TEST_F(PasswordCache, TimerForgetsExpiredEntriesWithTheirLines) {
  // The real clock is needed: the fake one would stand still and the 1 s would never pass. The 5 s
  // that wait_for_line allows leave room for a late timer.
  set_password_clock(nullptr);
  set_password_timeout(1, false);
  ASSERT_TRUE(remember_credentials(u"Typed", u"pw", nullptr, current_generation()));
  ASSERT_TRUE(remember_credentials(u"Accepted", nullptr, nullptr, current_generation()));
  cache_something(u"Typed");
  cache_something(u"Accepted");
  // Nothing here runs expiry: only the timer can forget them.
  EXPECT_TRUE(
      wait_for_line(u"[Typed] Password forgotten after PasswordTimeoutSeconds (1 s), and what was read with it"));
  EXPECT_TRUE(wait_for_line(
      u"[Accepted] What was read with the password file or command forgotten after PasswordTimeoutSeconds (1 s)"));
  EXPECT_FALSE(slot_in_use(u"Typed"));
  EXPECT_FALSE(slot_in_use(u"Accepted"));
  EXPECT_FALSE(something_cached(u"Typed"));
  EXPECT_FALSE(something_cached(u"Accepted"));
  EXPECT_TRUE(page_all_zero());
}

// Runs last: the library is unloaded for the rest of the process.
TEST_F(PasswordCache, ZReleaseWipesThePageAndFreesIt) {
  ASSERT_TRUE(remember_credentials(u"Docs", u"pw", u"key", current_generation()));
  cache_something(u"Docs");
  // Kept because password_page_info gives null once the page is freed, while VirtualQuery still
  // needs the old address.
  const void* address = password_page_info().address;

  release_password_cache(true);  // the process ends: wiped, still there
  EXPECT_TRUE(page_all_zero());
  EXPECT_EQ(password_page_info().address, address);

  // Release with true leaves a usable page, so credentials can be remembered again, which gives
  // the second release something to clear.
  ASSERT_TRUE(remember_credentials(u"Docs", u"pw", u"key", current_generation()));
  release_password_cache(false);
  EXPECT_EQ(password_page_info().address, nullptr);
  MEMORY_BASIC_INFORMATION region{};
  ASSERT_NE(VirtualQuery(address, &region, sizeof region), 0u);
  // MEM_FREE and not MEM_RESERVE: the address range was given back, not just decommitted.
  EXPECT_EQ(region.State, static_cast<DWORD>(MEM_FREE));
  EXPECT_FALSE(something_cached(u"Docs"));
}

}  // namespace
