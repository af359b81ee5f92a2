// The slots of the password page and how secrets go in and out of them.
// Portable: the Windows password cache supplies the page, the clock and the
// memory encryption (CryptProtectMemory) through MemoryTransform.
#pragma once
#include <cstddef>
#include <cstdint>

#include "config/settings.h"

namespace tarnwick {

inline constexpr size_t kPasswordSlotCount = 8;
inline constexpr size_t kSecretBytes = kSecretUnits * sizeof(char16_t);
inline constexpr size_t kProtectBlockBytes = 16;  // CryptProtectMemory works on multiples of this

struct PasswordCacheSlot {
  int32_t in_use;
  int32_t has_password;
  int32_t has_secret_key;
  char16_t alias[kNameCapacity];
  char16_t password[kSecretUnits];    // encrypted in place as one block
  char16_t secret_key[kSecretUnits];  // likewise
  uint64_t last_use;
  uint64_t sequence;
};

// Encrypts or decrypts `size` bytes in place; 0 on success, else the system
// error code.
using MemoryTransform = uint32_t (*)(void* data, size_t size);

constexpr size_t protected_size(size_t bytes) {
  return (bytes + kProtectBlockBytes - 1) / kProtectBlockBytes * kProtectBlockBytes;
}
static_assert(protected_size(kSecretBytes) == kSecretBytes);

// Puts `text` (cut to 511 units) zero-padded into a block of its own,
// encrypts that block, and only then copies it into `half`: plain text never
// reaches the page. 0 on success, else the error (`half` is then zeroed).
uint32_t seal_secret(char16_t* half, const char16_t* text, MemoryTransform protect) noexcept;
// Copies an encrypted half into `out` (kSecretUnits) and decrypts it there;
// false with `out` zeroed when that fails.
[[nodiscard]] bool open_secret(const char16_t* half, char16_t* out, MemoryTransform unprotect) noexcept;

// The slot whose alias matches (without regard to case, alias cut as stored), or -1.
int find_slot(const PasswordCacheSlot* slots, const char16_t* alias) noexcept;
// The slot for `alias`, else the first free one, else the least recently
// used (smallest last_use, then smallest sequence).
int choose_slot(const PasswordCacheSlot* slots, const char16_t* alias) noexcept;
// Zeroes the slot and fills it; 0 on success, else the encryption error with
// the slot zeroed again.
uint32_t fill_slot(PasswordCacheSlot& slot, const char16_t* alias, const char16_t* password, const char16_t* secret_key,
                   uint64_t now, uint64_t sequence, MemoryTransform protect) noexcept;
void zero_slot(PasswordCacheSlot& slot) noexcept;

// Calls `expired` for every slot in use whose age reached `timeout_ms` (never
// with timeout 0) and zeroes it afterwards. Returns the smallest time left of
// the others, 0 when none is pending.
using ExpiredSlot = void (*)(const PasswordCacheSlot& slot, void* context);
uint64_t expire_slots(PasswordCacheSlot* slots, uint64_t now, uint64_t timeout_ms, ExpiredSlot expired,
                      void* context) noexcept;

}  // namespace tarnwick
