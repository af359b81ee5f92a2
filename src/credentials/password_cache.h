// PasswordCache: what made restic accept a repository, for at most 8
// repositories, encrypted in a locked page.
#pragma once
#include <cstddef>
#include <cstdint>

#include "support/limits.h"

namespace tarnwick {

// What a recalled entry holds (bits of `kinds`).
inline constexpr unsigned kRememberedPassword = 1;
inline constexpr unsigned kRememberedSecretKey = 2;

struct PasswordCacheSlot;

// Stores only when nothing of `alias` was forgotten since `generation` (the
// listing cache's counter when the operation began): a disconnect or forget
// while restic ran is not undone by its end. `forgotten_meanwhile` tells
// that this was why nothing was stored.
[[nodiscard]] bool remember_credentials(const char16_t* alias, const char16_t* password, const char16_t* secret_key,
                          uint64_t generation, bool* forgotten_meanwhile = nullptr) noexcept;
// `generation` receives the listing cache's counter read under the same lock,
// after expiry: a forget before the recall (expiry included) lies before it,
// so it neither stops what is typed now from being kept nor lets results read
// before that forget pass for this operation's.
[[nodiscard]] bool recall_credentials(const char16_t* alias, char16_t* buffer, uint64_t* sequence,
                        unsigned* kinds = nullptr, uint64_t* generation = nullptr) noexcept;
// recall_credentials without the sequence: the credential getter of the
// background work.
[[nodiscard]] bool recall_remembered_credentials(const char16_t* alias, char16_t* buffer) noexcept;
// Returns the generation to go on from, read before the lock is let go, so
// that a forget by another thread after this one still counts.
uint64_t forget_remembered(const char16_t* alias, uint64_t sequence) noexcept;
void touch_remembered(const char16_t* alias, uint64_t sequence) noexcept;
unsigned count_remembered_passwords() noexcept;
// Zeroes every slot, forgets every cached listing and disarms the timer.
// Takes the process-wide lock itself.
void forget_all_credentials() noexcept;
void set_password_timeout(uint32_t seconds, bool reset_on_use) noexcept;
void release_password_cache(bool process_ending) noexcept;
// With the process-wide lock held: forgets what aged beyond
// PasswordTimeoutSeconds (and what was read with it) and re-arms the timer.
void expire_remembered() noexcept;
// With the process-wide lock held: the slot of `alias`, or null.
PasswordCacheSlot* find_remembered(const char16_t* alias) noexcept;
// After expiry, forgets the cached listings of `alias` when nothing is
// remembered for it (credentials that were used but not kept).
void forget_listings_unless_remembered(const char16_t* alias) noexcept;

// For tests: the page as it is now, and the clock (null: GetTickCount64).
struct PasswordPageInfo {
  const void* address;
  size_t size;
  bool locked;
  bool excluded_from_reports;
};
PasswordPageInfo password_page_info() noexcept;
using PasswordClock = uint64_t (*)();
void set_password_clock(PasswordClock clock) noexcept;

}  // namespace tarnwick
