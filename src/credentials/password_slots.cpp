/*
 * Finds, chooses, fills, expires and zeroes slots in an array the caller owns, with no lock or
 * clock of its own. The caller passes in the time, the sequence number and the encryption, and
 * must keep other threads out meanwhile. Secrets are encrypted before they enter a slot and
 * decrypted only in the caller's buffer.
 */
#include "credentials/password_slots.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "support/secret_buffer.h"
#include "support/text.h"

namespace tarnwick {
namespace {

// Cutting the wanted alias just as fill_slot does lets an overlong one match its stored form; null
// reads as empty.
std::u16string_view stored_alias(const char16_t* alias) {
  std::u16string_view text(alias ? alias : u"");
  return text.substr(0, kNameCapacity - 1);
}

}  // namespace

uint32_t seal_secret(char16_t* half, const char16_t* text, MemoryTransform protect) noexcept {
  SecretBuffer<char16_t, kSecretUnits> block;
  copy_truncated(block.data(), kSecretUnits, text ? text : u"");
  if (uint32_t error = protect(block.data(), protected_size(kSecretBytes))) {
    secure_zero(half, kSecretBytes);
    return error;
  }
  std::memcpy(half, block.data(), kSecretBytes);
  return 0;
}

bool open_secret(const char16_t* half, char16_t* out, MemoryTransform unprotect) noexcept {
  std::memcpy(out, half, kSecretBytes);
  if (unprotect(out, protected_size(kSecretBytes)) != 0) {
    secure_zero(out, kSecretBytes);
    return false;
  }
  // Ends the text inside the buffer whatever the decryption produced.
  out[kSecretUnits - 1] = 0;
  return true;
}

int find_slot(const PasswordCacheSlot* slots, const char16_t* alias) noexcept {
  std::u16string_view wanted = stored_alias(alias);
  if (wanted.empty()) return -1;
  for (size_t i = 0; i < kPasswordSlotCount; ++i)
    if (slots[i].in_use && iequals(slots[i].alias, wanted)) return static_cast<int>(i);
  return -1;
}

int choose_slot(const PasswordCacheSlot* slots, const char16_t* alias) noexcept {
  int own = find_slot(slots, alias);
  if (own >= 0) return own;
  for (size_t i = 0; i < kPasswordSlotCount; ++i)
    if (!slots[i].in_use) return static_cast<int>(i);
  size_t oldest = 0;
  for (size_t i = 1; i < kPasswordSlotCount; ++i) {
    const PasswordCacheSlot& a = slots[i];
    const PasswordCacheSlot& b = slots[oldest];
    // With equal last_use, sequence 4 is given up before sequence 7, the later store.
    if (a.last_use < b.last_use || (a.last_use == b.last_use && a.sequence < b.sequence)) oldest = i;
  }
  return static_cast<int>(oldest);
}

void zero_slot(PasswordCacheSlot& slot) noexcept { secure_zero(&slot, sizeof slot); }

uint32_t fill_slot(PasswordCacheSlot& slot, const char16_t* alias, const char16_t* password, const char16_t* secret_key,
                   uint64_t now, uint64_t sequence, MemoryTransform protect) noexcept {
  zero_slot(slot);
  slot.in_use = 1;
  slot.sequence = sequence;
  slot.has_password = password && password[0] ? 1 : 0;
  slot.has_secret_key = secret_key && secret_key[0] ? 1 : 0;
  copy_truncated(slot.alias, kNameCapacity, stored_alias(alias));
  slot.last_use = now;
  uint32_t error = 0;
  if (slot.has_password) error = seal_secret(slot.password, password, protect);
  if (error == 0 && slot.has_secret_key) error = seal_secret(slot.secret_key, secret_key, protect);
  // A failure with the secret key also discards the password sealed before it, so no half-filled
  // slot remains.
  if (error != 0) zero_slot(slot);
  return error;
}

uint64_t expire_slots(PasswordCacheSlot* slots, uint64_t now, uint64_t timeout_ms, ExpiredSlot expired,
                      void* context) noexcept {
  if (timeout_ms == 0) return 0;
  uint64_t smallest = 0;
  for (size_t i = 0; i < kPasswordSlotCount; ++i) {
    PasswordCacheSlot& slot = slots[i];
    if (!slot.in_use) continue;
    // A clock behind last_use gives age 0; the unsigned difference would wrap to a huge age and
    // expire the slot.
    uint64_t elapsed = now >= slot.last_use ? now - slot.last_use : 0;
    if (elapsed < timeout_ms) {
      uint64_t left = timeout_ms - elapsed;
      // `left` is at least 1 here, so 0 can mean that none is pending. With a timeout of 1000,
      // ages 400 and 900 leave 600 and 100, and 100 is returned.
      if (smallest == 0 || left < smallest) smallest = left;
      continue;
    }
    expired(slot, context);
    zero_slot(slot);
  }
  return smallest;
}

}  // namespace tarnwick
