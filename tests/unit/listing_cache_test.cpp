#include "snapshots/listing_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "support/text.h"

namespace tarnwick {

// The log file is Windows code; the cache's lines are caught here instead.
std::mutex log_mutex;
std::vector<std::u16string> log_lines;

void log_line(const char16_t* format, ...) {
  char16_t line[1024];
  va_list args;
  va_start(args, format);
  vformat_to(line, 1024, format, args);
  va_end(args);
  std::lock_guard guard(log_mutex);
  log_lines.emplace_back(line);
}

std::vector<std::u16string> host_lines;

void host_log(bool, const char16_t* alias, const char16_t* format, ...) {
  char16_t line[1024];
  va_list args;
  va_start(args, format);
  vformat_to(line, 1024, format, args);
  va_end(args);
  std::lock_guard guard(log_mutex);
  host_lines.push_back(u"[" + std::u16string(alias) + u"] " + line);
}

void worker_host_log(const char16_t*, const char16_t*, ...) {}

}  // namespace tarnwick

using namespace tarnwick;

namespace {

std::atomic<uint64_t> fake_now{1000};
uint64_t fake_clock() { return fake_now.load(); }

Repository repository(std::u16string alias, std::u16string location = u"C:\\backup") {
  Repository r;
  r.alias = std::move(alias);
  r.location = std::move(location);
  return r;
}

// The list pointer the cache hands out, released at once.
const SnapshotList* cached_list(const Repository& r, std::string_view format) {
  uint64_t age = 0;
  return get_cached_list(r, format, &age).get();
}

bool cached_find(const Repository& r, std::string_view key, std::string* data = nullptr,
                 uint64_t max_age = UINT64_MAX) {
  std::string copy;
  bool found = get_cached_find_output(r, key, max_age, &copy);
  if (data) *data = copy;
  return found;
}

// A finished index with `entries` files in its top folder.
OwnedSnapshotIndex make_index(int entries) {
  OwnedSnapshotIndex index(index_create(0));
  for (int i = 0; i < entries; ++i) {
    std::string line = R"({"name":"f)" + std::to_string(i) + R"(","type":"file","path":"/f)" + std::to_string(i) +
                       R"(","size":1,"message_type":"node"})";
    EXPECT_EQ(index_add_line(index.get(), line.data(), line.size()), IndexStatus::ok);
  }
  EXPECT_EQ(index_finish(index.get()), IndexStatus::ok);
  return index;
}

// A ready index for `id` in the cache, last used at `used_at`.
IndexSlot* add_ready_index(const Repository& r, const std::string& id, uint64_t used_at, int entries = 0) {
  OwnedSnapshotIndex index = make_index(entries);
  ListingCache& cache = listing_cache();
  ExclusiveGuard guard(cache.lock);
  RepositoryCache* entry = find_or_add_repository_cache(r);
  IndexSlot* slot = add_index_slot(*entry, id);
  install_index(*slot, std::move(index));
  slot->last_used_at.store(used_at);
  return slot;
}

uint64_t empty_index_cost() { return index_cost(make_index(0).get()); }

bool index_cached(const Repository& r, const char* id) { return static_cast<bool>(get_cached_index(r, id)); }

class ListingCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    fake_now = 1000;
    set_cache_clock(fake_clock);
    forget_all_listings();
    set_cache_budget(kDefaultCacheBudget);
    std::lock_guard guard(log_mutex);
    log_lines.clear();
    host_lines.clear();
  }
  void TearDown() override {
    set_snapshot_list_limit(0);
    forget_all_listings();
    set_cache_clock(nullptr);
  }
};

TEST_F(ListingCacheTest, ResultsReadBeforeAForgetAreDroppedAndLaterOnesKept) {
  Repository docs = repository(u"Docs");
  Repository other = repository(u"Other");
  uint64_t before = current_generation();

  forget_repository_listings(u"DOCS");
  store_list(docs, "fmt", new SnapshotList, before);
  store_repository_id(docs, std::string(64, 'a').c_str(), 7, before);
  store_find_output(docs, "key", "data", before);
  EXPECT_EQ(cached_list(docs, "fmt"), nullptr);
  EXPECT_FALSE(get_repository_id(docs, nullptr, nullptr));
  EXPECT_FALSE(cached_find(docs, "key"));

  // Another repository's results of the same age are not affected.
  auto* kept = new SnapshotList;
  store_list(other, "fmt", kept, before);
  EXPECT_EQ(cached_list(other, "fmt"), kept);

  auto* fresh = new SnapshotList;
  store_list(docs, "fmt", fresh, current_generation());
  EXPECT_EQ(cached_list(docs, "fmt"), fresh);

  // Forgetting everything drops what is cached and what is in flight.
  uint64_t in_flight = current_generation();
  forget_all_listings();
  EXPECT_EQ(cached_list(docs, "fmt"), nullptr);
  EXPECT_EQ(cached_list(other, "fmt"), nullptr);
  store_list(other, "fmt", new SnapshotList, in_flight);
  EXPECT_EQ(cached_list(other, "fmt"), nullptr);
}

TEST_F(ListingCacheTest, ForgettingAnOverlongAliasDiscardsEveryResultInFlight) {
  Repository docs = repository(u"Docs");
  uint64_t in_flight = current_generation();
  forget_repository_listings(std::u16string(300, u'x').c_str());
  store_list(docs, "fmt", new SnapshotList, in_flight);
  EXPECT_EQ(cached_list(docs, "fmt"), nullptr);
}

TEST_F(ListingCacheTest, ListOfAnotherTimeFormatIsNotUsedAndReplacedByTheNextStore) {
  Repository docs = repository(u"Docs");
  auto* old_list = new SnapshotList;
  store_list(docs, "YYYY-MM-DD", old_list, current_generation());
  EXPECT_EQ(cached_list(docs, "YYYY-MM-DD"), old_list);
  EXPECT_EQ(cached_list(docs, "YYYY"), nullptr);

  auto* new_list = new SnapshotList;
  fake_now += 5000;
  store_list(docs, "YYYY", new_list, current_generation());
  uint64_t age = 99;
  EXPECT_EQ(get_cached_list(docs, "YYYY", &age).get(), new_list);
  EXPECT_EQ(age, 0u);
  EXPECT_EQ(cached_list(docs, "YYYY-MM-DD"), nullptr);

  // A format longer than 64 bytes is never stored.
  std::string long_format(65, 'Y');
  store_list(docs, long_format, new SnapshotList, current_generation());
  EXPECT_EQ(cached_list(docs, long_format), nullptr);
  EXPECT_EQ(cached_list(docs, "YYYY"), new_list);
}

TEST_F(ListingCacheTest, AliasesDifferingInCaseShareAnEntryUnlessTheLocationDiffers) {
  Repository docs = repository(u"Docs");
  Repository lower = repository(u"docs");
  Repository moved = repository(u"Docs", u"D:\\elsewhere");
  auto* list = new SnapshotList;
  store_list(docs, "fmt", list, current_generation());
  EXPECT_EQ(cached_list(lower, "fmt"), list);
  EXPECT_EQ(cached_list(moved, "fmt"), nullptr);

  auto* moved_list = new SnapshotList;
  store_list(moved, "fmt", moved_list, current_generation());
  EXPECT_EQ(cached_list(docs, "fmt"), list);
  EXPECT_EQ(cached_list(moved, "fmt"), moved_list);
  EXPECT_EQ(listing_cache().repositories.size(), 2u);

  // Forgetting the alias forgets it under every location.
  forget_repository_listings(u"DOCS");
  EXPECT_EQ(cached_list(docs, "fmt"), nullptr);
  EXPECT_EQ(cached_list(moved, "fmt"), nullptr);
}

TEST_F(ListingCacheTest, NamesTooLongForAnEntryAreNeverCached) {
  Repository long_alias = repository(std::u16string(260, u'a'));
  Repository long_location = repository(u"Docs", std::u16string(1024, u'l'));
  for (const Repository* r : {&long_alias, &long_location}) {
    store_list(*r, "fmt", new SnapshotList, current_generation());
    EXPECT_EQ(cached_list(*r, "fmt"), nullptr);
  }
  Repository longest = repository(std::u16string(259, u'a'), std::u16string(1023, u'l'));
  store_list(longest, "fmt", new SnapshotList, current_generation());
  EXPECT_NE(cached_list(longest, "fmt"), nullptr);
}

TEST_F(ListingCacheTest, RepositoryIdMustHave64Characters) {
  Repository docs = repository(u"Docs");
  store_repository_id(docs, std::string(63, 'b').c_str(), 1, current_generation());
  store_repository_id(docs, std::string(65, 'b').c_str(), 1, current_generation());
  EXPECT_FALSE(get_repository_id(docs, nullptr, nullptr));

  std::string id(64, 'c');
  store_repository_id(docs, id.c_str(), 42, current_generation());
  char copy[65];
  uint64_t time = 0;
  ASSERT_TRUE(get_repository_id(docs, copy, &time));
  EXPECT_EQ(std::string(copy), id);
  EXPECT_EQ(time, 42u);
}

TEST_F(ListingCacheTest, FindOutputsKeepOnePerKeyAtMostEightAnd32MiB) {
  Repository docs = repository(u"Docs");
  uint64_t g = current_generation();

  store_find_output(docs, "k", "first", g);
  store_find_output(docs, "k", "second", g);
  std::string data;
  ASSERT_TRUE(cached_find(docs, "k", &data));
  EXPECT_EQ(data, "second");
  EXPECT_EQ(find_repository_cache(docs)->find_outputs.size(), 1u);

  for (int i = 1; i <= 8; ++i) store_find_output(docs, "n" + std::to_string(i), "x", g);
  EXPECT_FALSE(cached_find(docs, "k"));  // the ninth key pushed out the oldest
  for (int i = 1; i <= 8; ++i) EXPECT_TRUE(cached_find(docs, "n" + std::to_string(i))) << i;

  // Sizes count from the newest item on; the first that breaks 32 MiB goes with all after it.
  store_find_output(docs, "half", std::string(16 << 20, 'h'), g);
  store_find_output(docs, "rest", std::string((16 << 20) - 1, 'r'), g);
  EXPECT_TRUE(cached_find(docs, "half"));
  EXPECT_TRUE(cached_find(docs, "rest"));
  EXPECT_TRUE(cached_find(docs, "n8"));  // 1 byte: exactly 32 MiB in all
  EXPECT_FALSE(cached_find(docs, "n7"));

  store_find_output(docs, "too big", std::string((32 << 20) + 1, 't'), g);
  EXPECT_FALSE(cached_find(docs, "too big"));
  store_find_output(docs, "whole", std::string(32 << 20, 'w'), g);
  EXPECT_TRUE(cached_find(docs, "whole"));
  EXPECT_EQ(find_repository_cache(docs)->find_outputs.size(), 1u);
}

TEST_F(ListingCacheTest, FindOutputOlderThanTheAgeLimitIsNotFound) {
  Repository docs = repository(u"Docs");
  store_find_output(docs, "k", "v", current_generation());
  fake_now += 1000;
  EXPECT_TRUE(cached_find(docs, "k", nullptr, 1000));
  EXPECT_FALSE(cached_find(docs, "k", nullptr, 999));
  EXPECT_TRUE(cached_find(docs, "k", nullptr, UINT64_MAX));
}

TEST_F(ListingCacheTest, LoweringTheBudgetDropsLeastRecentlyUsedIndexesWithALogLine) {
  Repository docs = repository(u"Docs");
  Repository pics = repository(u"Pics");
  add_ready_index(docs, "aaaa", 30, 2);
  add_ready_index(pics, "bbbb", 10, 1);
  IndexSlot* newest = add_ready_index(docs, "cccc", 20);
  // A look-up counts as a use: "cccc" becomes the most recently used.
  fake_now = 40;
  EXPECT_TRUE(index_cached(docs, "cccc"));

  set_cache_budget(newest->cost);
  EXPECT_FALSE(index_cached(pics, "bbbb"));
  EXPECT_FALSE(index_cached(docs, "aaaa"));
  EXPECT_TRUE(index_cached(docs, "cccc"));
  EXPECT_EQ(listing_cache().cached_bytes, newest->cost);
  std::lock_guard guard(log_mutex);
  EXPECT_EQ(log_lines, (std::vector<std::u16string>{
                           u"Listing of snapshot bbbb of 'Pics' dropped to make room (1 entries)",
                           u"Listing of snapshot aaaa of 'Docs' dropped to make room (2 entries)",
                       }));
}

TEST_F(ListingCacheTest, AReadHoldsTheLockSharedAndLetsItGoOnEveryWayOut) {
  Repository docs = repository(u"Docs");
  store_list(docs, "fmt", new SnapshotList, current_generation());
  add_ready_index(docs, "aaaa", 1);
  auto lock_is_free = [] {  // asked from another thread, as a store would
    bool free = false;
    std::thread([&] {
      free = listing_cache().lock.try_lock();
      if (free) listing_cache().lock.unlock();
    }).join();
    return free;
  };
  uint64_t age = 0;
  struct Case {
    const char* way_out;
    void (*leave)(CacheRead<SnapshotList>&);
  } cases[] = {
      {"end of scope", [](CacheRead<SnapshotList>&) {}},
      {"reset", [](CacheRead<SnapshotList>& read) { read.reset(); }},
      {"moved on", [](CacheRead<SnapshotList>& read) { CacheRead<SnapshotList> other = std::move(read); }},
      {"exception", [](CacheRead<SnapshotList>&) { throw std::bad_alloc(); }},  // a string copy that failed
  };
  for (const Case& c : cases) {
    try {
      CacheRead<SnapshotList> read = get_cached_list(docs, "fmt", &age);
      ASSERT_TRUE(read) << c.way_out;
      EXPECT_FALSE(lock_is_free()) << "held while the list is read: " << c.way_out;
      c.leave(read);
    } catch (const std::bad_alloc&) {
    }
    EXPECT_TRUE(lock_is_free()) << c.way_out;
  }
  {
    CacheRead<SnapshotIndex> index = get_cached_index(docs, "aaaa");
    ASSERT_TRUE(index);
    EXPECT_FALSE(lock_is_free());
  }
  EXPECT_TRUE(lock_is_free());
  EXPECT_FALSE(get_cached_index(docs, "zzzz"));
  EXPECT_FALSE(get_cached_list(docs, "other", &age));
  EXPECT_TRUE(lock_is_free()) << "nothing found: nothing held";
}

TEST_F(ListingCacheTest, MakeRoomSparesTheSlotBeingFilled) {
  Repository docs = repository(u"Docs");
  uint64_t cost = empty_index_cost();
  IndexSlot* oldest = add_ready_index(docs, "aaaa", 1);
  add_ready_index(docs, "bbbb", 2);
  {
    ExclusiveGuard guard(listing_cache().lock);
    listing_cache().budget = 2 * cost;
    make_room(cost, oldest);
  }
  EXPECT_TRUE(index_cached(docs, "aaaa"));
  EXPECT_FALSE(index_cached(docs, "bbbb"));
}

TEST_F(ListingCacheTest, RaisingTheBudgetMakesTooLargeSnapshotsReadableAgain) {
  Repository docs = repository(u"Docs");
  {
    ExclusiveGuard guard(listing_cache().lock);
    IndexSlot* slot = add_index_slot(*find_or_add_repository_cache(docs), "big");
    set_slot_state(*slot, IndexState::too_large, 500);
  }
  set_cache_budget(kDefaultCacheBudget * 2);
  SharedGuard guard(listing_cache().lock);
  IndexSlot* slot = find_index_slot(*find_repository_cache(docs), "big");
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->state, IndexState::failed);
  EXPECT_EQ(slot->state_changed_at, 0u);
}

TEST_F(ListingCacheTest, BudgetZeroDropsIndexesButKeepsListsIdsAndFindOutputs) {
  Repository docs = repository(u"Docs");
  uint64_t g = current_generation();
  add_ready_index(docs, "aaaa", 1);
  auto* list = new SnapshotList;
  store_list(docs, "fmt", list, g);
  store_repository_id(docs, std::string(64, 'd').c_str(), 1, g);
  store_find_output(docs, "k", "v", g);

  set_cache_budget(0);
  EXPECT_FALSE(index_cached(docs, "aaaa"));
  EXPECT_EQ(listing_cache().cached_bytes, 0u);
  EXPECT_EQ(cached_list(docs, "fmt"), list);
  EXPECT_TRUE(get_repository_id(docs, nullptr, nullptr));
  EXPECT_TRUE(cached_find(docs, "k"));
}

// A list larger than the bound is not kept, nor is the repository's older
// list, and the log file and the host's log window say so.
TEST_F(ListingCacheTest, AListLargerThanItsBoundIsNotKeptAndSaysSo) {
  Repository docs = repository(u"Docs");
  set_snapshot_list_limit(3u << 20);
  const struct {
    size_t bytes;
    bool kept;
  } cases[] = {{1, true}, {3u << 20, true}, {(3u << 20) + 1, false}, {size_t{1} << 30, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto* older = new SnapshotList;
    store_list(docs, "fmt", older, current_generation());
    ASSERT_EQ(cached_list(docs, "fmt"), older);
    auto* list = new SnapshotList;
    list->bytes = c.bytes;
    store_list(docs, "fmt", list, current_generation());
    EXPECT_EQ(cached_list(docs, "fmt"), c.kept ? list : nullptr);
    std::lock_guard guard(log_mutex);
    if (c.kept) {
      EXPECT_TRUE(log_lines.empty());
      EXPECT_TRUE(host_lines.empty());
      continue;
    }
    char16_t mb[32];
    format_to(mb, 32, u"%llu MB", static_cast<unsigned long long>((c.bytes + (1 << 20) - 1) >> 20));
    EXPECT_EQ(log_lines, (std::vector<std::u16string>{u"Snapshots of 'Docs' not kept: the list takes " +
                                                      std::u16string(mb) + u", more than 3 MB"}));
    EXPECT_EQ(host_lines, (std::vector<std::u16string>{u"[Docs] Snapshot list too large to keep (" +
                                                       std::u16string(mb) +
                                                       u", more than 3 MB): restic reads it again at each step"}));
    log_lines.clear();
    host_lines.clear();
  }
}

TEST_F(ListingCacheTest, ForgettingARepositoryReleasesItsIndexBytes) {
  Repository docs = repository(u"Docs");
  Repository pics = repository(u"Pics");
  add_ready_index(docs, "aaaa", 1);
  add_ready_index(pics, "bbbb", 1);
  forget_repository_listings(u"docs");
  EXPECT_EQ(listing_cache().cached_bytes, empty_index_cost());
  forget_all_listings();
  EXPECT_EQ(listing_cache().cached_bytes, 0u);
}

TEST_F(ListingCacheTest, ConcurrentReadersStoresAndForgetsStayConsistent) {
  set_cache_clock(nullptr);
  std::vector<Repository> repositories = {repository(u"A"), repository(u"B"), repository(u"C")};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      const Repository& r = repositories[t];
      for (int i = 0; i < 300; ++i) {
        uint64_t g = current_generation();
        store_list(r, "fmt", new SnapshotList, g);
        store_find_output(r, std::to_string(i % 10), std::string(100, 'x'), g);
        uint64_t age;
        (void)get_cached_list(r, "fmt", &age);
        cached_find(r, "3");
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      forget_repository_listings(u"b");
      forget_all_listings();
      set_cache_budget(listing_cache().budget == 0 ? kDefaultCacheBudget : 0);
    }
  });
  for (int t = 0; t < 3; ++t) threads[t].join();
  stop = true;
  threads.back().join();
  for (const RepositoryCache& entry : listing_cache().repositories) EXPECT_LE(entry.find_outputs.size(), 8u);
}

}  // namespace
