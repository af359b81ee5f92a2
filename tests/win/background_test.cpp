// Background reads of whole snapshots on the thread pool, against the scripted
// stand-in: which listings start a read, one per repository and three at once,
// the retry a minute after a failure, the SnapshotCacheMB budget (too large,
// budget changed, two reads that do not fit together) and forgetting while
// reads run.
#include "snapshots/background.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "restic_test_support.h"
#include "snapshots/listing_cache.h"
#include "support/log.h"

namespace tarnwick {
namespace {

using namespace testing;

constexpr int kNoSlot = -1;
// Two folders, then `count` files in the second: a valid `ls` stream.
std::u16string listing_script(unsigned count, unsigned sleep_ms) {
  return u"out {\"name\":\"data\",\"type\":\"dir\",\"path\":\"/data\",\"message_type\":\"node\"}\n"
         u"out {\"name\":\"folder\",\"type\":\"dir\",\"path\":\"/data/folder\",\"message_type\":\"node\"}\n"
         u"lines " + *to_utf16(std::to_string(count)) + u"\nsleep " + *to_utf16(std::to_string(sleep_ms));
}

bool with_password(const char16_t*, char16_t* buffer) {
  std::u16string(u"pw").copy(buffer, 2);
  buffer[2] = 0;
  buffer[512] = 0;
  return true;
}

bool nothing_remembered(const char16_t*, char16_t*) { return false; }

std::atomic<uint64_t> fake_now{1000000};  // the polls read it on pool threads
uint64_t fake_clock() { return fake_now.load(); }

Repository repository(const char16_t* alias) {
  Repository r;
  r.alias = alias;
  r.location = u"C:\\repositories\\" + std::u16string(alias);
  return r;
}

int slot_state(const Repository& r, const char* id) {
  SharedGuard lock(listing_cache().lock);
  RepositoryCache* entry = find_repository_cache(r);
  IndexSlot* slot = entry ? find_index_slot(*entry, id) : nullptr;
  return slot ? static_cast<int>(slot->state) : kNoSlot;
}

bool wait_until(const std::function<bool()>& done, uint64_t ms = 60000) {
  for (uint64_t started = GetTickCount64(); !done(); Sleep(100))
    if (GetTickCount64() - started > ms) return false;
  return true;
}

bool reads_end() { return wait_until([] { return listing_cache().reads_running.load() == 0; }); }

class BackgroundRead : public ::testing::Test {
 protected:
  void SetUp() override {
    set_cache_clock(fake_clock);
    forget_all_listings();
    set_cache_budget(kDefaultCacheBudget);
  }
  void TearDown() override {
    forget_all_listings();  // cancels reads that still run
    EXPECT_TRUE(reads_end());
    set_cache_clock(nullptr);
  }
  void start(const Repository& r, const char* id, CredentialGetter getter = with_password) {
    start_background_read(r, restic_.c_str(), id, getter);
  }
  std::u16string restic_ = stand_in();
};

TEST_F(BackgroundRead, OneReadPerRepositoryAndThreeAtOnce) {
  StandInScript hang(u"hang");
  Repository a = repository(u"a"), b = repository(u"b"), c = repository(u"c"), d = repository(u"d");
  start(a, "a1");
  start(a, "a2");  // a read of this repository runs
  start(b, "b1");
  start(c, "c1");
  start(d, "d1");  // three run
  EXPECT_EQ(listing_cache().reads_running.load(), 3u);
  EXPECT_EQ(slot_state(a, "a1"), 0);
  EXPECT_EQ(slot_state(a, "a2"), kNoSlot);
  EXPECT_EQ(slot_state(c, "c1"), 0);
  EXPECT_EQ(slot_state(d, "d1"), kNoSlot);

  forget_all_listings();  // the polls cancel the hanging runs
  ASSERT_TRUE(reads_end());
  EXPECT_EQ(slot_state(a, "a1"), kNoSlot);  // discarded, not stored
  StandInScript small(listing_script(3, 0));
  start(d, "d1");
  ASSERT_TRUE(reads_end());
  EXPECT_EQ(slot_state(d, "d1"), 1);
  CacheRead<SnapshotIndex> index = get_cached_index(d, "d1");
  ASSERT_TRUE(index);
  EXPECT_EQ(index_entry_count(index.get()), 5u);
}

TEST_F(BackgroundRead, FailedReadIsTriedAgainAfterAMinute) {
  Repository a = repository(u"a");
  start(a, "a1", nothing_remembered);
  ASSERT_TRUE(reads_end());
  EXPECT_EQ(slot_state(a, "a1"), 2);
  StandInScript small(listing_script(3, 0));
  fake_now += 59999;
  start(a, "a1");
  EXPECT_EQ(listing_cache().reads_running.load(), 0u);
  EXPECT_EQ(slot_state(a, "a1"), 2);
  fake_now += 1;
  start(a, "a1");
  ASSERT_TRUE(reads_end());
  EXPECT_EQ(slot_state(a, "a1"), 1);
  fake_now += 3600000;
  start(a, "a1");  // a ready snapshot is not read again
  EXPECT_EQ(listing_cache().reads_running.load(), 0u);
}

TEST_F(BackgroundRead, ReadWithoutNewEntriesForHalfAnHourIsGivenUp) {
  std::u16string log = temp_folder(u"tarnwick-background") + u"\\given-up.log";
  DeleteFileW(as_wide(log.c_str()));
  set_log_path(log.c_str());
  Repository a = repository(u"a");
  StandInScript stuck(listing_script(10, 0) + u"\nhang");
  start(a, "a1");
  Sleep(500);
  fake_now += 1799999;
  Sleep(500);
  EXPECT_EQ(listing_cache().reads_running.load(), 1u);  // not yet
  // Past half an hour since the last new entry, however late the entries came.
  bool ended = wait_until([] {
    fake_now += 1800000;
    return listing_cache().reads_running.load() == 0;
  });
  set_log_path(u"");
  ASSERT_TRUE(ended) << read_file(log);
  EXPECT_EQ(slot_state(a, "a1"), 2);
  std::string text = read_file(log);
  const std::string given_up = "Background listing of 'a' given up: no new entry for 30 minutes";
  size_t at = text.find(given_up);
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(given_up, at + 1), std::string::npos) << "written once:\n" << text;
}

TEST_F(BackgroundRead, BudgetZeroStartsNothing) {
  set_cache_budget(0);
  Repository a = repository(u"a");
  start(a, "a1");
  EXPECT_EQ(listing_cache().reads_running.load(), 0u);
  SharedGuard lock(listing_cache().lock);
  EXPECT_EQ(find_repository_cache(a), nullptr);
}

TEST_F(BackgroundRead, TooLargeStaysUntilTheBudgetChanges) {
  set_cache_budget(1 << 20);
  Repository a = repository(u"a");
  StandInScript large(listing_script(40000, 0));
  start(a, "a1");
  ASSERT_TRUE(reads_end());
  EXPECT_EQ(slot_state(a, "a1"), 3);
  fake_now += 3600000;
  start(a, "a1");
  EXPECT_EQ(listing_cache().reads_running.load(), 0u);
  set_cache_budget(64 << 20);  // read again at the next opportunity
  EXPECT_EQ(slot_state(a, "a1"), 2);
  start(a, "a1");
  ASSERT_TRUE(reads_end());
  EXPECT_EQ(slot_state(a, "a1"), 1);
}

TEST_F(BackgroundRead, OfTwoReadsThatDoNotFitTogetherOneIsSetAside) {
  Repository a = repository(u"a"), b = repository(u"b");
  {
    StandInScript one(listing_script(15000, 0));
    start(a, "a1");
    ASSERT_TRUE(reads_end());
  }
  uint64_t cost;
  {
    SharedGuard lock(listing_cache().lock);
    cost = listing_cache().cached_bytes;
  }
  ASSERT_GT(cost, 0u);
  forget_all_listings();
  std::u16string log = temp_folder(u"tarnwick-background") + u"\\background.log";
  DeleteFileW(as_wide(log.c_str()));
  set_log_path(log.c_str());
  set_cache_budget(cost);  // one fits, two do not
  StandInScript both(listing_script(15000, 3000));  // both still run once their output is read
  start(a, "a1");
  start(b, "b1");
  ASSERT_TRUE(reads_end());
  set_log_path(u"");
  std::string text = read_file(log);
  EXPECT_NE(text.find("set aside: the snapshots read at the same time need the memory"), std::string::npos) << text;
  int states[] = {slot_state(a, "a1"), slot_state(b, "b1")};
  EXPECT_EQ(std::min(states[0], states[1]), 1) << states[0] << " " << states[1];
  EXPECT_EQ(std::max(states[0], states[1]), 2) << states[0] << " " << states[1];
  SharedGuard lock(listing_cache().lock);
  EXPECT_EQ(listing_cache().reading_bytes, 0u);
  EXPECT_EQ(listing_cache().cached_bytes, cost);
}

}  // namespace
}  // namespace tarnwick
