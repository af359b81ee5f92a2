/*
 * Keeps the credentials restic accepted in encrypted slots on one page, which the first store
 * creates, and drops them on timeout, on request or at unload. A recall decrypts an entry into the
 * caller's buffer and hands out its sequence number, which the caller passes back to touch or
 * forget exactly that entry. The page, the timer and the timeout are shared under process_lock().
 * Forgetting an entry also forgets the listings read with it. A recall checks expiry itself, so a
 * late or missing timer does not bring back an aged entry.
 */
#include "credentials/password_cache.h"

#include <windows.h>
#include <dpapi.h>

#include <atomic>
#include <new>
#include <utility>

#include "credentials/password_slots.h"
#include "credentials/process_lock.h"
#include "snapshots/listing_cache.h"
#include "support/log.h"
#include "support/secret_buffer.h"
#include "support/win_util.h"

namespace tarnwick {
namespace {

// Lets the timer fire a little after the slot has aged fully; firing early would find nothing to
// expire and only arm again.
constexpr uint64_t kTimerSlackMs = 100;
constexpr DWORD kTimerWindowMs = 1000;

// The page of the slots: committed, locked in memory when allowed and left
// out of error reports when the system offers it; zeroed and given back when
// released.
class LockedPage {
 public:
  LockedPage() = default;
  ~LockedPage() { reset(); }
  // A copy would release the same page twice.
  LockedPage(const LockedPage&) = delete;
  LockedPage& operator=(const LockedPage&) = delete;

  [[nodiscard]] bool create();  // logs why not
  void reset();
  PasswordCacheSlot* slots() const { return slots_; }
  size_t size() const { return size_; }
  [[nodiscard]] bool locked() const { return locked_; }
  [[nodiscard]] bool excluded() const { return excluded_; }

 private:
  PasswordCacheSlot* slots_ = nullptr;  // kPasswordSlotCount slots
  // Rounded up to whole pages; reset() zeroes and unlocks this many bytes.
  size_t size_ = 0;
  bool locked_ = false;
  bool excluded_ = false;
};

// Everything here is guarded by process_lock().
struct PasswordCacheState {
  LockedPage page;
  // Raised before each store, so the first entry gets 1 and an entry that replaces another is told
  // apart from it.
  uint64_t sequence_counter = 0;
  uint64_t timeout_ms = 1800 * 1000;  // PasswordTimeoutSeconds' default until the settings are applied
  // When set, touch_remembered restarts an entry's age; otherwise the age runs from the store.
  bool reset_on_use = false;
  UniqueThreadpoolTimer timer;
  // Set at unload and not cleared again: from then on arm_timer creates no timer.
  bool unloading = false;
};

PasswordCacheState& state() {
  // Never destroyed: at process end the detach handler only zeroes the page,
  // as other threads may have stopped holding the lock or in a timer callback.
  alignas(PasswordCacheState) static unsigned char storage[sizeof(PasswordCacheState)];
  static PasswordCacheState* cache = new (storage) PasswordCacheState;
  return *cache;
}

// Atomic because set_password_clock stores it without the lock.
std::atomic<PasswordClock> clock_function{nullptr};

uint64_t now() {
  PasswordClock clock = clock_function.load();
  return clock ? clock() : GetTickCount64();
}

// An error code of 0 would pass for success in a MemoryTransform, so a failure without a code gets
// a general one.
uint32_t last_error_or_failure() {
  DWORD error = GetLastError();
  return error ? error : ERROR_GEN_FAILURE;
}

// The size must be a multiple of 16, which protected_size sees to. SAME_PROCESS means that another
// process cannot decrypt the result.
uint32_t protect_memory(void* data, size_t size) {
  return CryptProtectMemory(data, static_cast<DWORD>(size), CRYPTPROTECTMEMORY_SAME_PROCESS) ? 0
                                                                                             : last_error_or_failure();
}

uint32_t unprotect_memory(void* data, size_t size) {
  return CryptUnprotectMemory(data, static_cast<DWORD>(size), CRYPTPROTECTMEMORY_SAME_PROCESS)
             ? 0
             : last_error_or_failure();
}

// Both are missing from older systems, so they are looked up at run time.
using WerExcludeFunction = HRESULT(WINAPI*)(const void* address, DWORD size);
using WerIncludeFunction = HRESULT(WINAPI*)(const void* address);

// void (*)() is the generic function pointer type casts may go through.
using AnyFunction = void (*)();

AnyFunction kernel32_function(const char* name) {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  return kernel32 ? reinterpret_cast<AnyFunction>(GetProcAddress(kernel32, name)) : nullptr;
}

struct WerFunctions {
  WerExcludeFunction exclude;
  WerIncludeFunction include;
};

// Looked up once, before the process-wide lock is first taken for the page:
// a module look-up takes the loader lock, which comes before the
// process-wide lock (see support/log.cpp).
const WerFunctions& wer_functions() {
  static const WerFunctions functions{
      reinterpret_cast<WerExcludeFunction>(kernel32_function("WerRegisterExcludedMemoryBlock")),
      reinterpret_cast<WerIncludeFunction>(kernel32_function("WerUnregisterExcludedMemoryBlock"))};
  return functions;
}

bool LockedPage::create() {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  size_t page = info.dwPageSize ? info.dwPageSize : 4096;
  // Rounds up to whole pages: with pages of 4096 bytes, 4097 bytes become 8192 and 8192 stay 8192.
  size_t size = (sizeof(PasswordCacheSlot) * kPasswordSlotCount + page - 1) / page * page;
  void* address = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!address) {
    log_line(u"Password cache unavailable: VirtualAlloc failed (Windows error %lu)",
             static_cast<unsigned long>(GetLastError()));
    return false;
  }
  // Newly committed memory is zeroed, so all slots start out free without being initialised.
  slots_ = static_cast<PasswordCacheSlot*>(address);
  size_ = size;
  locked_ = VirtualLock(address, size) != 0;
  if (!locked_)
    log_line(u"Password cache not locked in memory (Windows error %lu); passwords stay encrypted",
             static_cast<unsigned long>(GetLastError()));
  WerExcludeFunction exclude = wer_functions().exclude;
  // A missing function or a failed HRESULT (below 0) leaves the page usable. The two flags record
  // what succeeded, so that reset() undoes only that.
  excluded_ = exclude && exclude(address, static_cast<DWORD>(size)) >= 0;
  return true;
}

void LockedPage::reset() {
  if (!slots_) return;
  // Zeroing comes first, while the page is still locked and left out of reports; MEM_RELEASE needs
  // a size of 0 and frees the whole allocation.
  secure_zero(slots_, size_);
  if (excluded_) {
    if (WerIncludeFunction include = wer_functions().include) include(slots_);
  }
  if (locked_) VirtualUnlock(slots_, size_);
  VirtualFree(slots_, 0, MEM_RELEASE);
  slots_ = nullptr;
  size_ = 0;
  locked_ = false;
  excluded_ = false;
}

// Takes the process-wide lock, so a thread that holds the lock must not wait for this callback to
// end.
VOID CALLBACK expiry_timer_callback(PTP_CALLBACK_INSTANCE, PVOID, PTP_TIMER) {
  ExclusiveLock guard(process_lock());
  expire_remembered();
}

// The process-wide lock is held. A delay of 0 disarms the timer; any other replaces the due time
// set before.
void arm_timer(PasswordCacheState& cache, uint64_t delay_ms) {
  if (delay_ms == 0) {
    if (cache.timer) SetThreadpoolTimer(cache.timer.get(), nullptr, 0, 0);
    return;
  }
  if (!cache.timer) {
    if (cache.unloading) return;
    cache.timer.reset(CreateThreadpoolTimer(expiry_timer_callback, nullptr, nullptr));
    if (!cache.timer) {
      log_line(u"Password timeout timer unavailable (Windows error %lu); expiry is checked on use only",
               static_cast<unsigned long>(GetLastError()));
      return;
    }
  }
  // A negative due time is relative, in 100 ns units.
  ULARGE_INTEGER due;
  // With 1,800,000 ms left this is -(1,800,100 * 10,000) = -18,001,000,000. Even a timeout of 2^32
  // - 1 seconds stays near 4.3e16 and fits.
  due.QuadPart = static_cast<ULONGLONG>(-static_cast<LONGLONG>((delay_ms + kTimerSlackMs) * 10000));
  FILETIME due_time{due.LowPart, due.HighPart};
  // Period 0 fires once; the callback arms the timer again for the next slot through
  // expire_remembered.
  SetThreadpoolTimer(cache.timer.get(), &due_time, 0, kTimerWindowMs);
}

// expire_slots calls this before zeroing the slot, so alias and flags can still be read. `context`
// is the timeout in ms. A slot with neither flag stands for a password that restic got from a file
// or command.
void forget_expired_slot(const PasswordCacheSlot& slot, void* context) {
  auto seconds = static_cast<unsigned long long>(*static_cast<const uint64_t*>(context) / 1000);
  // Held, not posted: this runs under the process-wide lock, and in the timer
  // callback that the detach handler waits for under the loader lock.
  if (slot.has_password || slot.has_secret_key) {
    log_line(u"Cached password for '%ls' forgotten: PasswordTimeoutSeconds (%llu s) elapsed", slot.alias, seconds);
    host_log(true, slot.alias,
             u"Password forgotten after PasswordTimeoutSeconds (%llu s), and what was read with it", seconds);
  } else {
    log_line(u"Accepted password file or command of '%ls' forgotten: PasswordTimeoutSeconds (%llu s) elapsed",
             slot.alias, seconds);
    host_log(true, slot.alias,
             u"What was read with the password file or command forgotten after PasswordTimeoutSeconds (%llu s)",
             seconds);
  }
  forget_repository_listings(slot.alias);
}

// The process-wide lock is held. Forgets the slot and what was read with it.
void forget_slot(PasswordCacheSlot& slot) {
  // Must precede zero_slot, which wipes the alias that names the listings.
  forget_repository_listings(slot.alias);
  zero_slot(slot);
}

}  // namespace

// An SRW lock is not recursive: a thread that holds it must not take it again, so helpers such as
// expire_remembered expect it to be held.
SRWLOCK& process_lock() {
  static SRWLOCK lock = SRWLOCK_INIT;
  return lock;
}

void expire_remembered() noexcept {
  PasswordCacheState& cache = state();
  if (!cache.page.slots()) return;
  uint64_t timeout = cache.timeout_ms;
  // The smallest time left becomes the next delay. With 5 s and 20 s left the timer is set for 5.1
  // s, and that sweep arms it for the remaining slot. A result of 0 disarms it.
  arm_timer(cache, expire_slots(cache.page.slots(), now(), timeout, forget_expired_slot, &timeout));
}

// The pointer is good only while the lock is held. Nothing is expired here, so a caller that must
// not see an aged entry calls expire_remembered first.
PasswordCacheSlot* find_remembered(const char16_t* alias) noexcept {
  PasswordCacheState& cache = state();
  if (!cache.page.slots()) return nullptr;
  int index = find_slot(cache.page.slots(), alias);
  return index >= 0 ? &cache.page.slots()[index] : nullptr;
}

// Null or empty secrets are accepted too: the slot then only records that restic accepted the
// repository.
bool remember_credentials(const char16_t* alias, const char16_t* password, const char16_t* secret_key,
                          uint64_t generation, bool* forgotten_meanwhile) noexcept {
  if (forgotten_meanwhile) *forgotten_meanwhile = false;
  if (!alias || !alias[0]) return false;
  PasswordCacheState& cache = state();
  (void)wer_functions();  // before the lock
  ExclusiveLock guard(process_lock());
  // Every forget runs under the process-wide lock, so none can slip in
  // between this check and the store.
  if (!no_credentials_forgotten_since(alias, generation)) {
    log_line(u"Credentials for '%ls' not remembered: they were forgotten while restic ran with them", alias);
    if (forgotten_meanwhile) *forgotten_meanwhile = true;
    return false;
  }
  if (!cache.page.slots() && !cache.page.create()) return false;
  PasswordCacheSlot* slots = cache.page.slots();
  PasswordCacheSlot& slot = slots[choose_slot(slots, alias)];
  // choose_slot gives another repository's slot only when all are in use. That entry's listings
  // have to go before fill_slot overwrites its alias. An entry of the same alias is replaced
  // without this step.
  if (slot.in_use && find_slot(slots, alias) < 0) {
    host_log(true, slot.alias,
             u"Password forgotten, and what was read with it, to make room for another repository's (%d are "
             u"remembered at most)",
             static_cast<int>(kPasswordSlotCount));
    forget_slot(slot);
  }
  uint32_t error = fill_slot(slot, alias, password, secret_key, now(), ++cache.sequence_counter, protect_memory);
  if (error != 0) {
    // fill_slot has zeroed the slot, so an earlier entry of this alias is gone as well, and its
    // listings follow it.
    forget_repository_listings(alias);
    log_line(u"Password for '%ls' not cached: CryptProtectMemory failed (Windows error %lu)", alias,
             static_cast<unsigned long>(error));
  }
  // Arms the timer so that it covers the new entry.
  expire_remembered();
  return error == 0;
}

// The password goes to the start of `buffer` and the secret key to kSecretUnits further on. An
// entry with neither still returns true, with `kinds` 0 and both halves empty.
bool recall_credentials(const char16_t* alias, char16_t* buffer, uint64_t* sequence, unsigned* kinds,
                        uint64_t* generation) noexcept {
  if (!buffer) return false;
  // Clears leftovers, so that a half the entry lacks reads as empty and a miss leaves nothing
  // behind.
  secure_zero(buffer, kCredentialUnits * sizeof(char16_t));
  ExclusiveLock guard(process_lock());
  expire_remembered();
  PasswordCacheSlot* slot = find_remembered(alias);
  bool readable = slot && (!slot->has_password || open_secret(slot->password, buffer, unprotect_memory)) &&
                  (!slot->has_secret_key || open_secret(slot->secret_key, buffer + kSecretUnits, unprotect_memory));
  // The password may already be decrypted when the secret key fails, so the whole buffer is
  // zeroed. The entry is dropped, as it cannot be used.
  if (slot && !readable) {
    secure_zero(buffer, kCredentialUnits * sizeof(char16_t));
    forget_slot(*slot);
  }
  if (generation) *generation = current_generation();  // after every forget above
  if (!readable) return false;
  if (sequence) *sequence = slot->sequence;
  if (kinds)
    *kinds = (slot->has_password ? kRememberedPassword : 0u) | (slot->has_secret_key ? kRememberedSecretKey : 0u);
  return true;
}

bool recall_remembered_credentials(const char16_t* alias, char16_t* buffer) noexcept {
  uint64_t sequence = 0;
  return recall_credentials(alias, buffer, &sequence);
}

uint64_t forget_remembered(const char16_t* alias, uint64_t sequence) noexcept {
  ExclusiveLock guard(process_lock());
  PasswordCacheSlot* slot = find_remembered(alias);
  // If another thread stored new credentials meanwhile, say as 6 while the caller holds 5, the
  // newer entry stays.
  if (slot && slot->sequence == sequence) forget_slot(*slot);
  return current_generation();
}

void touch_remembered(const char16_t* alias, uint64_t sequence) noexcept {
  ExclusiveLock guard(process_lock());
  PasswordCacheSlot* slot = find_remembered(alias);
  // Renewed before the sweep below, which then arms the timer by the new age.
  if (state().reset_on_use && slot && slot->sequence == sequence) slot->last_use = now();
  expire_remembered();
}

unsigned count_remembered_passwords() noexcept {
  PasswordCacheState& cache = state();
  ExclusiveLock guard(process_lock());
  expire_remembered();
  if (!cache.page.slots()) return 0;
  unsigned count = 0;
  for (size_t i = 0; i < kPasswordSlotCount; ++i) {
    const PasswordCacheSlot& slot = cache.page.slots()[i];
    // Entries that only record an accepted password file or command are not counted.
    if (slot.in_use && (slot.has_password || slot.has_secret_key)) ++count;
  }
  return count;
}

void forget_all_credentials() noexcept {
  PasswordCacheState& cache = state();
  ExclusiveLock guard(process_lock());
  // The page itself is kept for the next store.
  if (PasswordCacheSlot* slots = cache.page.slots())
    for (size_t i = 0; i < kPasswordSlotCount; ++i) zero_slot(slots[i]);
  forget_all_listings();
  arm_timer(cache, 0);
}

void set_password_timeout(uint32_t seconds, bool reset_on_use) noexcept {
  PasswordCacheState& cache = state();
  ExclusiveLock guard(process_lock());
  cache.reset_on_use = reset_on_use;
  // Widened first, since 4,294,968 s in ms would overflow 32 bits.
  uint64_t timeout = uint64_t{seconds} * 1000;
  if (timeout == cache.timeout_ms) return;
  cache.timeout_ms = timeout;
  // A new timeout applies to existing entries at once: going from 1800 s to 600 s forgets one that
  // is 700 s old. With 0 nothing expires and the timer is disarmed.
  expire_remembered();
}

void forget_listings_unless_remembered(const char16_t* alias) noexcept {
  ExclusiveLock guard(process_lock());
  expire_remembered();
  if (!find_remembered(alias)) forget_repository_listings(alias, ForgetScope::listings_only);
}

void release_password_cache(bool process_ending) noexcept {
  PasswordCacheState& cache = state();
  if (process_ending) {
    // Other threads may have stopped while holding the lock: never wait.
    if (!TryAcquireSRWLockExclusive(&process_lock())) return;
    // Only the contents are wiped; the memory goes with the process.
    if (cache.page.slots()) secure_zero(cache.page.slots(), cache.page.size());
    ReleaseSRWLockExclusive(&process_lock());
    return;
  }
  (void)wer_functions();  // before the lock
  UniqueThreadpoolTimer timer;
  {
    ExclusiveLock guard(process_lock());
    // A callback still waiting for the lock may run after the timer is moved out; this flag keeps
    // it from creating another.
    cache.unloading = true;
    timer = std::move(cache.timer);
    if (timer) SetThreadpoolTimer(timer.get(), nullptr, 0, 0);
  }
  timer.reset();  // outside the lock: its callback takes the lock
  // Taken again only after the timer is gone, as the page is freed here.
  ExclusiveLock guard(process_lock());
  cache.page.reset();
  forget_all_listings();
}

PasswordPageInfo password_page_info() noexcept {
  PasswordCacheState& cache = state();
  ExclusiveLock guard(process_lock());
  return PasswordPageInfo{cache.page.slots(), cache.page.size(), cache.page.locked(), cache.page.excluded()};
}

// Entries keep the times of the former clock; one that lies ahead of the new clock counts as age
// 0.
void set_password_clock(PasswordClock clock) noexcept { clock_function.store(clock); }

}  // namespace tarnwick
