// ListingCache: what restic already told the plug-in about each repository.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/settings.h"

namespace tarnwick {

struct SnapshotList;
struct SnapshotIndex;

uint64_t current_generation();
// Callers hold the process-wide lock (process lock first, cache lock second).
void forget_all_listings();
void forget_repository_listings(const char16_t* alias);
void set_cache_budget(uint64_t bytes);

// On success the cache's shared lock stays held until release_cache_read().
const SnapshotList* get_cached_list(const Repository& repository, std::string_view format, uint64_t* age_ms);
const SnapshotIndex* get_cached_index(const Repository& repository, const char* snapshot_id);
void release_cache_read();

// Takes ownership of `list` in every case.
void store_list(const Repository& repository, std::string_view format, SnapshotList* list, uint64_t generation);

bool get_cached_find_output(const Repository& repository, std::string_view key, uint64_t max_age_ms, std::string* copy);
void store_find_output(const Repository& repository, std::string_view key, std::string data, uint64_t generation);

bool get_repository_id(const Repository& repository, char* id /* 65 bytes */, uint64_t* time);
void store_repository_id(const Repository& repository, const char* id, uint64_t time, uint64_t generation);

}  // namespace tarnwick
