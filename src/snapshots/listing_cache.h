// ListingCache: what restic already told the plug-in about each repository.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "config/settings.h"
#include "snapshots/snapshot_index.h"
#include "snapshots/snapshot_list.h"
#include "support/slim_lock.h"

namespace tarnwick {

inline constexpr uint64_t kDefaultCacheBudget = 512ull << 20;
inline constexpr size_t kFindOutputsKept = 8;
inline constexpr uint64_t kFindOutputBytesKept = 32ull << 20;
inline constexpr size_t kTimeFormatBytes = 64;
inline constexpr size_t kSnapshotIdCharacters = 64;
inline constexpr size_t kRepositoryIdCharacters = 64;

uint64_t current_generation() noexcept;
// True when no forget of `alias` that took back its credentials came since
// `generation` was read (takes the cache's lock shared).
[[nodiscard]] bool no_credentials_forgotten_since(const char16_t* alias, uint64_t generation) noexcept;
// What a forget takes back: the credentials with what was read (the user's
// forgets, expiry), or only what was read (a run whose credentials were not
// kept), which must not stop another thread's good password being remembered.
enum class ForgetScope { credentials, listings_only };
// True when nothing of `alias` was forgotten (in any scope) since `generation`
// was read (takes the cache's lock shared): what was read under it still holds.
[[nodiscard]] bool nothing_forgotten_since(const char16_t* alias, uint64_t generation) noexcept;
// Callers hold the process-wide lock (process lock first, cache lock second).
void forget_all_listings() noexcept;
void forget_repository_listings(const char16_t* alias, ForgetScope scope = ForgetScope::credentials) noexcept;
void set_cache_budget(uint64_t bytes) noexcept;

// Releases a shared hold on the cache lock (for CacheRead).
void release_shared_cache_lock() noexcept;

// Read access to a list or index in the cache: the cache lock stays held
// shared from the look-up until the read is reset or goes out of scope, on
// every way out, so that no store, drop or forget (all exclusive) frees what
// it points to meanwhile. Reset it before anything that takes the cache lock
// exclusively or runs restic.
template <typename T>
class CacheRead {
 public:
  CacheRead() = default;
  // `item` was found with the cache lock held shared; the read now owns that hold.
  static CacheRead adopt_shared(const T* item) noexcept {
    CacheRead read;
    read.item_ = item;
    return read;
  }
  CacheRead(CacheRead&& other) noexcept : item_(std::exchange(other.item_, nullptr)) {}
  CacheRead& operator=(CacheRead&& other) noexcept {
    if (this != &other) {
      reset();
      item_ = std::exchange(other.item_, nullptr);
    }
    return *this;
  }
  CacheRead(const CacheRead&) = delete;
  CacheRead& operator=(const CacheRead&) = delete;
  ~CacheRead() { reset(); }

  explicit operator bool() const noexcept { return item_ != nullptr; }
  const T* get() const noexcept { return item_; }
  void reset() noexcept {
    if (std::exchange(item_, nullptr)) release_shared_cache_lock();
  }

 private:
  const T* item_ = nullptr;
};

// Nothing found: an empty read, and the lock is not held.
[[nodiscard]] CacheRead<SnapshotList> get_cached_list(const Repository& repository, std::string_view format,
                                                      uint64_t* age_ms) noexcept;
[[nodiscard]] CacheRead<SnapshotIndex> get_cached_index(const Repository& repository,
                                                        const char* snapshot_id) noexcept;

// Takes ownership of `list` in every case.
void store_list(const Repository& repository, std::string_view format, SnapshotList* list,
                uint64_t generation) noexcept;

[[nodiscard]] bool get_cached_find_output(const Repository& repository, std::string_view key, uint64_t max_age_ms,
                            std::string* copy) noexcept;
void store_find_output(const Repository& repository, std::string_view key, std::string data,
                       uint64_t generation) noexcept;

[[nodiscard]] bool get_repository_id(const Repository& repository, char* id /* 65 bytes */, uint64_t* time) noexcept;
void store_repository_id(const Repository& repository, const char* id, uint64_t time, uint64_t generation) noexcept;

// ---- The cache's records, for the background reads (they hold the lock). ----

struct OwnedIndexDeleter {
  void operator()(SnapshotIndex* index) const noexcept { index_free(index); }
};
using OwnedSnapshotIndex = std::unique_ptr<SnapshotIndex, OwnedIndexDeleter>;

enum class IndexState : int { reading = 0, ready = 1, failed = 2, too_large = 3 };

struct IndexSlot {
  std::string snapshot_id;
  IndexState state = IndexState::reading;
  OwnedSnapshotIndex index;               // when ready
  uint64_t cost = 0;                      // what the ready index added to cached_bytes
  std::atomic<uint64_t> last_used_at{0};  // written under the shared lock too
  uint64_t state_changed_at = 0;
};

struct FindCacheItem {
  std::string key;
  std::string data;  // size() is the size; a NUL follows
  uint64_t stored_at = 0;
};

struct RepositoryCache {
  std::u16string alias;
  std::u16string location;
  SnapshotListPtr snapshot_list;
  std::string list_format;
  uint64_t list_stored_at = 0;
  bool refresh_running = false;
  uint64_t refresh_started_at = 0;
  std::list<IndexSlot> index_slots;  // newest first
  std::string repository_id;
  uint64_t repository_id_time = 0;
  std::list<FindCacheItem> find_outputs;  // newest first
};

struct ForgetMark {
  std::u16string alias;
  uint64_t mark;              // results of operations begun before it are not stored
  uint64_t credentials_mark;  // nor credentials typed for them (0: none forgotten)
};

using TickClock = uint64_t (*)();

struct ListingCache {
  SlimLock lock;  // after the process-wide lock, never before it
  uint64_t generation = 1;
  uint64_t forget_all_mark = 0;
  std::list<ForgetMark> forget_marks;
  std::list<RepositoryCache> repositories;  // newest first
  uint64_t budget = kDefaultCacheBudget;
  uint64_t cached_bytes = 0;
  uint64_t reading_bytes = 0;
  std::atomic<uint32_t> reads_running{0};
};

ListingCache& listing_cache() noexcept;

// Milliseconds of the cache's clock (system ticks unless a test replaced it).
uint64_t cache_now() noexcept;
// For tests: null restores the system clock.
void set_cache_clock(TickClock clock) noexcept;

// With the lock held by the caller (exclusive for the ones that change state).
[[nodiscard]] bool may_store(const char16_t* alias, uint64_t generation) noexcept;
RepositoryCache* find_repository_cache(const Repository& repository) noexcept;
RepositoryCache* find_or_add_repository_cache(const Repository& repository) noexcept;
IndexSlot* find_index_slot(RepositoryCache& entry, std::string_view snapshot_id) noexcept;
// A new slot in state reading at the front; null when out of memory.
IndexSlot* add_index_slot(RepositoryCache& entry, std::string_view snapshot_id) noexcept;
[[nodiscard]] bool any_slot_reading(const RepositoryCache& entry) noexcept;
void set_slot_state(IndexSlot& slot, IndexState state, uint64_t changed_at) noexcept;
// The slot becomes ready and owns `index`; cached_bytes grows by its cost.
void install_index(IndexSlot& slot, OwnedSnapshotIndex index) noexcept;
// Drops least recently used ready indexes (other than keep_slot) until
// needed + cached_bytes fits the budget.
void make_room(uint64_t needed, const IndexSlot* keep_slot) noexcept;

}  // namespace tarnwick
