// PasswordCache: what made restic accept a repository, for at most 8
// repositories, encrypted in a locked page.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tarnwick {

inline constexpr size_t kCredentialUnits = 1024;  // password in [0,512), secret key in [512,1024)

bool remember_credentials(const char16_t* alias, const char16_t* password, const char16_t* secret_key);
bool recall_credentials(const char16_t* alias, char16_t* buffer, uint64_t* sequence);
void forget_remembered(const char16_t* alias, uint64_t sequence);
void touch_remembered(const char16_t* alias, uint64_t sequence);
unsigned count_remembered_passwords();
// Zeroes every slot, forgets every cached listing and disarms the timer.
// Takes the process-wide lock itself.
void forget_all_credentials();
void set_password_timeout(uint32_t seconds, bool reset_on_use);
void release_password_cache(bool process_ending);

}  // namespace tarnwick
