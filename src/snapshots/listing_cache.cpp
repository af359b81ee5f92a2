/*
 * Keeps what restic reported about each repository in one process-wide object guarded by one
 * reader-writer lock. An operation reads the generation before it runs restic and hands it to the
 * store, which refuses the result if a forget has since marked that alias or everything. Look-ups
 * hold the lock shared, while stores, forgets and budget changes hold it exclusively; the helpers
 * that find, add or change entries and slots take no lock and rely on their caller's. Ready
 * indexes count against the budget through cached_bytes, so a slot's state, its cost and that
 * total must change together.
 */
#include "snapshots/listing_cache.h"

#include <chrono>
#include <cstring>
#include <new>

#include "support/log.h"
#include "support/text.h"

namespace tarnwick {
namespace {

uint64_t system_ticks() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::atomic<TickClock> clock_function{nullptr};

[[nodiscard]] bool fits_entry(const Repository& repository) {
  return repository.alias.size() < kNameCapacity && repository.location.size() < kPathCapacity;
}

// Both parts must match, so a repository given another location under the same alias gets a fresh
// entry instead of the old one's data. Forgetting goes by alias alone and drops both.
[[nodiscard]] bool same_repository(const RepositoryCache& entry, const Repository& repository) {
  return entry.location == repository.location && iequals(entry.alias, repository.alias);
}

// Unlinks every entry whose alias matches (or all of them), freeing what
// they own and taking their ready indexes out of cached_bytes.
void drop_repositories(ListingCache& cache, const char16_t* alias) {
  for (auto it = cache.repositories.begin(); it != cache.repositories.end();) {
    if (alias && !iequals(it->alias, alias)) {
      ++it;
      continue;
    }
    // The costs are read from the slots, so they must leave cached_bytes before the erase below
    // destroys them.
    for (const IndexSlot& slot : it->index_slots)
      if (slot.state == IndexState::ready) cache.cached_bytes -= slot.cost;
    it = cache.repositories.erase(it);
  }
}

// Keeps `fresh` first, then older items while at most kFindOutputsKept items
// and kFindOutputBytesKept bytes are kept; same-key items go.
void prune_find_outputs(std::list<FindCacheItem>& items) {
  auto it = items.begin();
  // This reference stays valid throughout: the loop starts at the second item, and erasing other
  // nodes of a std::list does not move the first.
  const std::string& key = it->key;
  uint64_t total = it->data.size();
  size_t kept = 1;
  for (++it; it != items.end();) {
    if (it->key == key) {
      it = items.erase(it);
      continue;
    }
    // The first item that does not fit ends the list, even if a smaller one behind it would fit.
    // With 20 MiB kept, a 13 MiB item exceeds 32 MiB, so it and everything older go; a ninth item
    // goes whatever its size.
    if (kept + 1 > kFindOutputsKept || total + it->data.size() > kFindOutputBytesKept) {
      items.erase(it, items.end());
      return;
    }
    ++kept;
    total += it->data.size();
    ++it;
  }
}

}  // namespace

ListingCache& listing_cache() noexcept {
  // Never destroyed: when the process ends, other threads may have been
  // stopped inside it, so walking its lists at exit could crash.
  alignas(ListingCache) static unsigned char storage[sizeof(ListingCache)];
  // The static is only a pointer, so no destructor runs for the object. The language makes
  // concurrent first callers wait until it is built.
  static ListingCache* cache = new (storage) ListingCache;
  return *cache;
}

uint64_t cache_now() noexcept {
  TickClock clock = clock_function.load();
  return clock ? clock() : system_ticks();
}

void set_cache_clock(TickClock clock) noexcept { clock_function.store(clock); }

uint64_t current_generation() noexcept {
  ListingCache& cache = listing_cache();
  SharedGuard guard(cache.lock);
  return cache.generation;
}

namespace {

// The one forget mark of `alias` (forget_repository_listings keeps one per alias), or null.
ForgetMark* find_forget_mark(ListingCache& cache, const char16_t* alias) noexcept {
  for (ForgetMark& mark : cache.forget_marks)
    if (iequals(mark.alias, alias ? alias : u"")) return &mark;
  return nullptr;
}

}  // namespace

bool no_credentials_forgotten_since(const char16_t* alias, uint64_t generation) noexcept {
  ListingCache& cache = listing_cache();
  SharedGuard guard(cache.lock);
  // Both marks must be older than `generation`. A listings_only forget does not raise
  // credentials_mark, so a password typed during one still passes here although may_store refuses
  // the listing read with it.
  if (generation <= cache.forget_all_mark) return false;
  const ForgetMark* mark = find_forget_mark(cache, alias);
  return !mark || mark->credentials_mark < generation;
}

bool nothing_forgotten_since(const char16_t* alias, uint64_t generation) noexcept {
  SharedGuard guard(listing_cache().lock);
  return may_store(alias, generation);
}

bool may_store(const char16_t* alias, uint64_t generation) noexcept {
  ListingCache& cache = listing_cache();
  // A forget stamps its mark with the current generation and then raises it. If a read begins at 5
  // and a forget follows, the mark is 5 and the generation 6: the result of 5 is refused, and one
  // begun at 6 is stored.
  if (generation <= cache.forget_all_mark) return false;
  const ForgetMark* mark = find_forget_mark(cache, alias);
  return !mark || mark->mark < generation;
}

void forget_all_listings() noexcept {
  ListingCache& cache = listing_cache();
  ExclusiveGuard guard(cache.lock);
  cache.forget_all_mark = cache.generation++;
  // The single marks are no longer needed: each was stamped with an earlier generation, so
  // forget_all_mark now refuses everything they refused.
  cache.forget_marks.clear();
  drop_repositories(cache, nullptr);
}

void forget_repository_listings(const char16_t* alias, ForgetScope scope) noexcept {
  if (!alias) alias = u"";
  ListingCache& cache = listing_cache();
  ExclusiveGuard guard(cache.lock);
  bool marked = false;
  // An alias this long fits no cache entry either, so it gets no mark and takes the wider fallback
  // below. That costs other repositories their results in flight, not what they have cached.
  if (u16_length(alias) < kNameCapacity) {
    if (ForgetMark* mark = find_forget_mark(cache, alias)) {
      mark->mark = cache.generation;
      if (scope == ForgetScope::credentials) mark->credentials_mark = cache.generation;
      marked = true;
    } else {
      try {
        cache.forget_marks.push_back(
            ForgetMark{alias, cache.generation, scope == ForgetScope::credentials ? cache.generation : 0});
        marked = true;
      } catch (const std::bad_alloc&) {
      }
    }
  }
  // Without a mark of its own, every result in flight is discarded.
  if (!marked) cache.forget_all_mark = cache.generation;
  // Raised only after the marks are set, so that they hold the value running operations may have
  // read, while operations begun from now on are newer.
  ++cache.generation;
  drop_repositories(cache, alias);
}

RepositoryCache* find_repository_cache(const Repository& repository) noexcept {
  for (RepositoryCache& entry : listing_cache().repositories)
    if (same_repository(entry, repository)) return &entry;
  return nullptr;
}

RepositoryCache* find_or_add_repository_cache(const Repository& repository) noexcept {
  if (!fits_entry(repository)) return nullptr;
  if (RepositoryCache* entry = find_repository_cache(repository)) return entry;
  try {
    // Both copies are made before the entry is linked in, because they can run out of memory and
    // moving them cannot. Otherwise a failure could leave a nameless entry in the list.
    std::u16string alias = repository.alias;
    std::u16string location = repository.location;
    RepositoryCache& entry = listing_cache().repositories.emplace_front();
    entry.alias = std::move(alias);
    entry.location = std::move(location);
    return &entry;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

IndexSlot* find_index_slot(RepositoryCache& entry, std::string_view snapshot_id) noexcept {
  for (IndexSlot& slot : entry.index_slots)
    if (slot.snapshot_id == snapshot_id) return &slot;
  return nullptr;
}

// Does not look for an existing slot with this id. A second one would hide the first from
// find_index_slot, since new slots go to the front.
IndexSlot* add_index_slot(RepositoryCache& entry, std::string_view snapshot_id) noexcept {
  if (snapshot_id.size() > kSnapshotIdCharacters) return nullptr;
  try {
    std::string id(snapshot_id);
    IndexSlot& slot = entry.index_slots.emplace_front();
    slot.snapshot_id = std::move(id);
    slot.state_changed_at = cache_now();
    return &slot;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool any_slot_reading(const RepositoryCache& entry) noexcept {
  for (const IndexSlot& slot : entry.index_slots)
    if (slot.state == IndexState::reading) return true;
  return false;
}

// Leaving ready frees the index and gives its cost back. Entering ready is the work of
// install_index: done here, it would add neither an index nor a cost.
void set_slot_state(IndexSlot& slot, IndexState state, uint64_t changed_at) noexcept {
  ListingCache& cache = listing_cache();
  if (slot.state == IndexState::ready && state != IndexState::ready) {
    cache.cached_bytes -= slot.cost;
    slot.cost = 0;
    slot.index.reset();
  }
  slot.state = state;
  slot.state_changed_at = changed_at;
}

void install_index(IndexSlot& slot, OwnedSnapshotIndex index) noexcept {
  ListingCache& cache = listing_cache();
  uint64_t now = cache_now();
  // A ready slot may be filled again, so its old cost goes first. With 100 bytes cached, replacing
  // a cost of 30 by one of 40 gives 110, not 140.
  if (slot.state == IndexState::ready) cache.cached_bytes -= slot.cost;
  slot.cost = index_cost(index.get());
  slot.index = std::move(index);
  slot.state = IndexState::ready;
  slot.state_changed_at = now;
  slot.last_used_at.store(now);
  cache.cached_bytes += slot.cost;
}

// Each round scans all slots for the ready one used longest ago and erases it. With a budget of
// 512, 500 cached and 20 needed, 520 is too much, so at least one index goes. The lock must be
// held exclusively, as readers may point into the victim.
void make_room(uint64_t needed, const IndexSlot* keep_slot) noexcept {
  ListingCache& cache = listing_cache();
  while (cache.budget < needed + cache.cached_bytes) {
    RepositoryCache* owner = nullptr;
    std::list<IndexSlot>::iterator victim;
    uint64_t oldest = 0;
    for (RepositoryCache& entry : cache.repositories) {
      for (auto it = entry.index_slots.begin(); it != entry.index_slots.end(); ++it) {
        if (it->state != IndexState::ready || &*it == keep_slot) continue;
        uint64_t used = it->last_used_at.load();
        // A null `owner` means no candidate yet, so the starting 0 in `oldest` is never compared.
        if (!owner || used < oldest) {
          owner = &entry;
          victim = it;
          oldest = used;
        }
      }
    }
    // Nothing is left to drop, and the total may still exceed the budget: returning from here does
    // not prove that `needed` fits.
    if (!owner) return;
    log_line(u"Listing of snapshot %hs of '%ls' dropped to make room (%u entries)", victim->snapshot_id.c_str(),
             owner->alias.c_str(), static_cast<unsigned>(index_entry_count(victim->index.get())));
    cache.cached_bytes -= victim->cost;
    owner->index_slots.erase(victim);
  }
}

void set_cache_budget(uint64_t bytes) noexcept {
  ListingCache& cache = listing_cache();
  ExclusiveGuard guard(cache.lock);
  if (cache.budget == bytes) return;
  cache.budget = bytes;
  make_room(0, nullptr);
  // Snapshots too large for the old budget get another chance under the new one.
  for (RepositoryCache& entry : cache.repositories)
    for (IndexSlot& slot : entry.index_slots)
      if (slot.state == IndexState::too_large) set_slot_state(slot, IndexState::failed, 0);
}

void release_shared_cache_lock() noexcept { listing_cache().lock.unlock_shared(); }

CacheRead<SnapshotList> get_cached_list(const Repository& repository, std::string_view format,
                                        uint64_t* age_ms) noexcept {
  ListingCache& cache = listing_cache();
  // Locked by hand because a hit passes the hold on to the returned CacheRead. Every way out
  // without a hit must unlock it itself.
  cache.lock.lock_shared();
  const RepositoryCache* entry = find_repository_cache(repository);
  if (!entry || !entry->snapshot_list || entry->list_format != format) {
    cache.lock.unlock_shared();
    return {};
  }
  if (age_ms) *age_ms = cache_now() - entry->list_stored_at;
  return CacheRead<SnapshotList>::adopt_shared(entry->snapshot_list.get());
}

void store_list(const Repository& repository, std::string_view format, SnapshotList* list,
                uint64_t generation) noexcept {
  // Owned from the first line, so each early return and failed allocation frees the list. Being
  // declared before the guard, a refused list is freed after the lock is released.
  SnapshotListPtr owned(list);
  if (!owned || format.size() > kTimeFormatBytes) return;
  try {
    // Copied before anything changes: the swap below cannot fail, so a new list is never left
    // beside the old format.
    std::string format_copy(format);
    ListingCache& cache = listing_cache();
    ExclusiveGuard guard(cache.lock);
    if (!may_store(repository.alias.c_str(), generation)) return;
    RepositoryCache* entry = find_or_add_repository_cache(repository);
    if (!entry) return;
    entry->snapshot_list = std::move(owned);
    entry->list_format.swap(format_copy);
    entry->list_stored_at = cache_now();
  } catch (const std::bad_alloc&) {
  }
}

CacheRead<SnapshotIndex> get_cached_index(const Repository& repository, const char* snapshot_id) noexcept {
  if (!snapshot_id) return {};
  ListingCache& cache = listing_cache();
  cache.lock.lock_shared();
  if (RepositoryCache* entry = find_repository_cache(repository)) {
    IndexSlot* slot = find_index_slot(*entry, snapshot_id);
    if (slot && slot->state == IndexState::ready) {
      // Other readers may hold the shared lock and write this at the same moment, hence the
      // atomic. make_room picks its victim by it.
      slot->last_used_at.store(cache_now());
      return CacheRead<SnapshotIndex>::adopt_shared(slot->index.get());
    }
  }
  cache.lock.unlock_shared();
  return {};
}

bool get_cached_find_output(const Repository& repository, std::string_view key, uint64_t max_age_ms,
                            std::string* copy) noexcept {
  if (!copy) return false;
  ListingCache& cache = listing_cache();
  SharedGuard guard(cache.lock);
  const RepositoryCache* entry = find_repository_cache(repository);
  if (!entry) return false;
  for (const FindCacheItem& item : entry->find_outputs) {
    if (item.key != key) continue;
    // Pruning leaves one item per key, so once this one is too old there is no other to look for.
    if (cache_now() - item.stored_at > max_age_ms) return false;
    try {
      *copy = item.data;
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  return false;
}

void store_find_output(const Repository& repository, std::string_view key, std::string data,
                       uint64_t generation) noexcept {
  // Refused here because pruning never drops the first item, whatever its size.
  if (data.size() > kFindOutputBytesKept) return;
  try {
    // The node is built in a list of its own before the lock is taken. The splice then only
    // relinks it, without allocating, and puts it at the front, where prune_find_outputs expects
    // the new item.
    std::list<FindCacheItem> item(1);
    item.front().key.assign(key);
    item.front().data = std::move(data);
    item.front().stored_at = cache_now();
    ListingCache& cache = listing_cache();
    ExclusiveGuard guard(cache.lock);
    if (!may_store(repository.alias.c_str(), generation)) return;
    RepositoryCache* entry = find_or_add_repository_cache(repository);
    if (!entry) return;
    entry->find_outputs.splice(entry->find_outputs.begin(), item);
    prune_find_outputs(entry->find_outputs);
  } catch (const std::bad_alloc&) {
  }
}

bool get_repository_id(const Repository& repository, char* id, uint64_t* time) noexcept {
  ListingCache& cache = listing_cache();
  SharedGuard guard(cache.lock);
  const RepositoryCache* entry = find_repository_cache(repository);
  // An entry can exist for its list, indexes or find outputs alone; an empty id means none was
  // stored.
  if (!entry || entry->repository_id.empty()) return false;
  // The terminator is copied too: 64 characters and a NUL fill the caller's 65 bytes.
  if (id) std::memcpy(id, entry->repository_id.c_str(), entry->repository_id.size() + 1);
  if (time) *time = entry->repository_id_time;
  return true;
}

void store_repository_id(const Repository& repository, const char* id, uint64_t time, uint64_t generation) noexcept {
  // At most 65 bytes are examined. A longer id yields 65 and a shorter one its own length, so only
  // exactly 64 characters pass.
  if (!id || strnlen(id, kRepositoryIdCharacters + 1) != kRepositoryIdCharacters) return;
  try {
    std::string copy(id, kRepositoryIdCharacters);
    ListingCache& cache = listing_cache();
    ExclusiveGuard guard(cache.lock);
    if (!may_store(repository.alias.c_str(), generation)) return;
    RepositoryCache* entry = find_or_add_repository_cache(repository);
    if (!entry) return;
    entry->repository_id.swap(copy);
    entry->repository_id_time = time;
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace tarnwick
