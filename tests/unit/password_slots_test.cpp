/*
 * Runs a page of cached passwords through its life with fake encryption in place of the Windows
 * calls: secrets are sealed into slots, opened into a caller's buffer, evicted and expired. The
 * fixture owns the page, while the fakes keep their call records and the error to return in
 * file-level variables, which SetUp resets before each test. fill_slot and open_secret get the
 * fakes as arguments, so the records show where encryption happened and what text it saw.
 */
#include "credentials/password_slots.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace tarnwick;

namespace {

// A stand-in for CryptProtectMemory: flips every byte and records each call.
struct Call {
  const void* data;
  size_t size;
  std::u16string plain;  // what protect saw / what unprotect produced
};
std::vector<Call> protect_calls;
std::vector<Call> unprotect_calls;
uint32_t fail_with = 0;

// The record is made before the bytes are flipped and before the failure check, so it holds the
// plain text and includes calls that fail. The text is read up to its first NUL, so the buffer
// must be terminated.
uint32_t fake_protect(void* data, size_t size) {
  protect_calls.push_back({data, size, std::u16string(static_cast<const char16_t*>(data))});
  if (fail_with) return fail_with;
  for (size_t i = 0; i < size; ++i) static_cast<unsigned char*>(data)[i] ^= 0xA5;
  return 0;
}

// XOR with the same byte undoes fake_protect. Here the record follows the flip, so it holds the
// decrypted text, and a failing call leaves both the buffer and the list as they were.
uint32_t fake_unprotect(void* data, size_t size) {
  if (fail_with) return fail_with;
  for (size_t i = 0; i < size; ++i) static_cast<unsigned char*>(data)[i] ^= 0xA5;
  unprotect_calls.push_back({data, size, std::u16string(static_cast<const char16_t*>(data))});
  return 0;
}

bool contains_text(const void* memory, size_t size, const std::u16string& text) {
  auto bytes = static_cast<const char*>(memory);
  std::string needle(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  return std::string(bytes, size).find(needle) != std::string::npos;
}

class PasswordSlots : public testing::Test {
 protected:
  void SetUp() override {
    protect_calls.clear();
    unprotect_calls.clear();
    fail_with = 0;
    std::memset(slots, 0, sizeof slots);
  }
  PasswordCacheSlot slots[kPasswordSlotCount];
};

TEST(ProtectedSize, RoundsUpToWholeBlocks) {
  EXPECT_EQ(protected_size(0), 0u);
  EXPECT_EQ(protected_size(1), 16u);
  EXPECT_EQ(protected_size(16), 16u);
  EXPECT_EQ(protected_size(17), 32u);
  EXPECT_EQ(protected_size(kSecretBytes), 1024u);
}

TEST_F(PasswordSlots, EverySecretIsEncryptedOutsideThePageBeforeItGoesIn) {
  std::u16string password = u"pass\U0001F600word\xDC00";  // a pair and a lone surrogate
  std::u16string key = u"secret-key";
  ASSERT_EQ(fill_slot(slots[0], u"Docs", password.c_str(), key.c_str(), 5, 1, fake_protect), 0u);
  ASSERT_EQ(protect_calls.size(), 2u);
  for (const Call& call : protect_calls) {
    EXPECT_EQ(call.size % kProtectBlockBytes, 0u);
    EXPECT_EQ(call.size, kSecretBytes);
    auto page = reinterpret_cast<const char*>(slots);
    auto data = static_cast<const char*>(call.data);
    EXPECT_TRUE(data < page || data >= page + sizeof slots) << "encrypted inside the page";
  }
  EXPECT_EQ(protect_calls[0].plain, password);
  EXPECT_EQ(protect_calls[1].plain, key);
  EXPECT_FALSE(contains_text(slots, sizeof slots, u"pass"));
  EXPECT_FALSE(contains_text(slots, sizeof slots, key));
  EXPECT_EQ(slots[0].has_password, 1);
  EXPECT_EQ(slots[0].has_secret_key, 1);

  // Both secrets share one buffer: the password opens into the first kSecretUnits units and the
  // key into the half after it. The recorded addresses then prove that decryption happens in place
  // in the caller's memory.
  char16_t out[kSecretUnits * 2];
  ASSERT_TRUE(open_secret(slots[0].password, out, fake_unprotect));
  ASSERT_TRUE(open_secret(slots[0].secret_key, out + kSecretUnits, fake_unprotect));
  ASSERT_EQ(unprotect_calls.size(), 2u);
  EXPECT_EQ(unprotect_calls[0].data, out);
  EXPECT_EQ(unprotect_calls[1].data, out + kSecretUnits);
  EXPECT_EQ(unprotect_calls[0].size, kSecretBytes);
  EXPECT_EQ(std::u16string(out), password);
  EXPECT_EQ(std::u16string(out + kSecretUnits), key);
}

TEST_F(PasswordSlots, OnlyGivenSecretsAreSealedAndLongOnesAreCutTo511Units) {
  // A secret of 1024 bytes is 512 units, one of them the terminator, so 511 of the 1023 letters
  // remain.
  std::u16string long_password(1023, u'p');
  ASSERT_EQ(fill_slot(slots[0], u"Docs", long_password.c_str(), u"", 5, 1, fake_protect), 0u);
  ASSERT_EQ(protect_calls.size(), 1u);
  EXPECT_EQ(protect_calls[0].plain, std::u16string(511, u'p'));
  EXPECT_EQ(slots[0].has_secret_key, 0);

  protect_calls.clear();
  ASSERT_EQ(fill_slot(slots[1], u"Accepted", nullptr, nullptr, 5, 2, fake_protect), 0u);
  EXPECT_TRUE(protect_calls.empty());
  EXPECT_EQ(slots[1].in_use, 1);
  EXPECT_EQ(slots[1].has_password + slots[1].has_secret_key, 0);
}

TEST_F(PasswordSlots, FailedEncryptionOrDecryptionLeavesNothingBehind) {
  fail_with = 87;
  EXPECT_EQ(fill_slot(slots[0], u"Docs", u"password", nullptr, 5, 1, fake_protect), 87u);
  const PasswordCacheSlot zero{};
  EXPECT_EQ(std::memcmp(&slots[0], &zero, sizeof zero), 0);

  fail_with = 0;
  ASSERT_EQ(fill_slot(slots[0], u"Docs", u"password", nullptr, 5, 1, fake_protect), 0u);
  fail_with = 13;
  char16_t out[kSecretUnits];
  // Filled with a visible mark first, so the zeros checked below can only come from open_secret.
  std::fill(out, out + kSecretUnits, u'#');
  EXPECT_FALSE(open_secret(slots[0].password, out, fake_unprotect));
  EXPECT_TRUE(std::all_of(out, out + kSecretUnits, [](char16_t c) { return c == 0; }));
}

TEST_F(PasswordSlots, ChoosesOwnSlotThenAFreeOneThenTheLeastRecentlyUsed) {
  for (int i = 0; i < 8; ++i) {
    std::u16string alias = u"repo" + std::u16string(1, static_cast<char16_t>(u'0' + i));
    EXPECT_EQ(choose_slot(slots, alias.c_str()), i);
    // Slots 2 and 5 share the oldest last_use; 5 was filled first.
    uint64_t last_use = i == 2 || i == 5 ? 10 : 100 + i;
    // The tie at last_use 10 is decided by the sequence: slot 5 has 1 and slot 2 has 12, so slot 5
    // is given up first.
    uint64_t sequence = i == 5 ? 1 : 10 + i;
    ASSERT_EQ(fill_slot(slots[i], alias.c_str(), u"pw", nullptr, last_use, sequence, fake_protect), 0u);
  }
  EXPECT_EQ(choose_slot(slots, u"REPO3"), 3);  // case does not matter
  EXPECT_EQ(choose_slot(slots, u"ninth"), 5);
  zero_slot(slots[6]);
  EXPECT_EQ(choose_slot(slots, u"ninth"), 6);
  // Slot 6 was just zeroed and so has an empty alias too; a search by alias alone would return 6
  // here.
  EXPECT_EQ(find_slot(slots, u""), -1);
}

TEST_F(PasswordSlots, AliasesAreStoredAndMatchedCutTo259Units) {
  std::u16string alias(300, u'a');
  ASSERT_EQ(fill_slot(slots[0], alias.c_str(), nullptr, nullptr, 1, 1, fake_protect), 0u);
  EXPECT_EQ(std::u16string(slots[0].alias), std::u16string(259, u'a'));
  // Lookup must cut the 300 units to 259 as well, or an alias stored short would not be found
  // again.
  EXPECT_EQ(find_slot(slots, alias.c_str()), 0);
}

struct Expired {
  std::vector<std::u16string> aliases;
};

TEST_F(PasswordSlots, ExpiryForgetsAgedSlotsAndReportsTheNearestDeadline) {
  ASSERT_EQ(fill_slot(slots[0], u"old", u"pw", nullptr, 1000, 1, fake_protect), 0u);
  ASSERT_EQ(fill_slot(slots[3], u"exact", nullptr, nullptr, 4000, 2, fake_protect), 0u);
  ASSERT_EQ(fill_slot(slots[5], u"young", u"pw", nullptr, 8000, 3, fake_protect), 0u);
  Expired expired;
  auto note = [](const PasswordCacheSlot& slot, void* context) {
    EXPECT_EQ(slot.in_use, 1);  // still readable while reported
    static_cast<Expired*>(context)->aliases.emplace_back(slot.alias);
  };

  // Timeout 0: nothing expires and nothing is pending.
  EXPECT_EQ(expire_slots(slots, 1'000'000, 0, note, &expired), 0u);
  EXPECT_TRUE(expired.aliases.empty());

  // At 9000 with a timeout of 5000, "old" has been idle for 8000 and "exact" for exactly 5000,
  // which already counts as expired. "young" runs out at 8000 + 5000 = 13000, so 4000 remain.
  EXPECT_EQ(expire_slots(slots, 9000, 5000, note, &expired), 4000u);
  EXPECT_EQ(expired.aliases, (std::vector<std::u16string>{u"old", u"exact"}));
  EXPECT_EQ(slots[0].in_use, 0);
  EXPECT_EQ(slots[3].in_use, 0);
  EXPECT_EQ(slots[5].in_use, 1);

  EXPECT_EQ(expire_slots(slots, 13000, 5000, note, &expired), 0u);
  EXPECT_EQ(expired.aliases.size(), 3u);
}

}  // namespace
