/*
 * Runs a restic operation with the password and S3 secret key it needs, taking them from the
 * remembered credentials or asking through the host's dialog. Refused credentials are forgotten
 * and asked for again up to a limit; accepted ones are remembered, or refreshed if they came from
 * memory. A cancelled prompt of a listing is noted in shared, locked state, so that the same
 * listing is not asked again at once. The host's callbacks have to be registered first: without
 * them a needed prompt counts as cancelled.
 */
#include "credentials/credentials.h"

#include <windows.h>

#include <atomic>
#include <new>

#include "credentials/credential_host.h"
#include "credentials/password_cache.h"
#include "credentials/password_notes.h"
#include "credentials/password_slots.h"
#include "snapshots/listing_cache.h"
#include "support/log.h"
#include "support/secret_buffer.h"
#include "support/slim_lock.h"
#include "support/text.h"
#include "support/win_util.h"

namespace tarnwick {
namespace {

constexpr size_t kNoteUnits = 384;
constexpr size_t kPromptUnits = 772;
constexpr size_t kTitleUnits = 324;
// Password and key refusals share this count, and the refusal of a remembered credential is
// included.
constexpr int kMostRefusals = 3;

// The host lists a folder again right after a listing of it was cancelled
// (Double Commander does): had the user cancelled a prompt of that listing,
// they would be asked again at once. So the first prompt of a listing of the
// same path of the same repository is held back this long after a cancel in
// a listing. Anything else (another folder, a copy, a retry within one
// operation) is asked as usual.
constexpr uint64_t kCancelHoldMs = 2000;

// Holds the latest cancel only; a newer one replaces it. The lock keeps alias, path and tick
// consistent with each other, and a tick of 0 means that nothing is noted.
struct CancelledListing {
  SlimLock lock;
  char16_t alias[kNameCapacity] = {};
  char16_t path[kPathCapacity] = {};
  uint64_t tick = 0;
};
CancelledListing cancelled_listing;

void note_cancelled_listing(const char16_t* alias, const char16_t* path) {
  // A null path means the operation is no listing. Names that do not fit are skipped, because a
  // path cut short could match a different folder.
  if (!path || u16_length(alias) >= kNameCapacity || u16_length(path) >= kPathCapacity) return;
  ExclusiveGuard guard(cancelled_listing.lock);
  copy_truncated(cancelled_listing.alias, kNameCapacity, alias);
  copy_truncated(cancelled_listing.path, kPathCapacity, path);
  cancelled_listing.tick = GetTickCount64();
}

// Whether a prompt in a listing of `path` of `alias` was cancelled within the
// hold, `since_ms` ago.
[[nodiscard]] bool listing_cancelled_just_now(const char16_t* alias, const char16_t* path, uint64_t* since_ms) {
  if (!path) return false;
  SharedGuard guard(cancelled_listing.lock);
  *since_ms = GetTickCount64() - cancelled_listing.tick;
  // The alias is compared without regard to case, the path exactly. A cancel 1999 ms ago still
  // holds the prompt back, one 2000 ms ago does not.
  return cancelled_listing.tick != 0 && *since_ms < kCancelHoldMs &&
         iequals(cancelled_listing.alias, alias) && std::u16string_view(cancelled_listing.path) == path;
}

// True, and said in the host's log window, when the first prompt of a
// listing is held back.
[[nodiscard]] bool held_back(const char16_t* alias, const char16_t* listed_path) {
  uint64_t since_ms = 0;
  if (!listing_cancelled_just_now(alias, listed_path, &since_ms)) return false;
  log_line(u"Prompt for '%ls' not shown for %ls: a prompt of its listing was cancelled %llu ms ago", alias,
           listed_path, static_cast<unsigned long long>(since_ms));
  host_log(false, alias,
           u"%ls: a prompt was cancelled %llu ms ago, so none is shown again at once; open the folder again to be "
           u"asked",
           listed_path, static_cast<unsigned long long>(since_ms));
  return true;
}

std::atomic<bool (*)()> can_request_fn{nullptr};
std::atomic<bool (*)(char16_t*, char16_t*, char16_t*, size_t)> request_fn{nullptr};
std::atomic<void (*)()> announce_fn{nullptr};

void announce_connection() {
  // Loaded once into a local, so the pointer tested is the pointer called even if
  // set_credential_host runs in between.
  if (auto announce = announce_fn.load()) announce();
}

bool can_request() {
  auto can = can_request_fn.load();
  return can && can();
}

// restic opened the repository with these credentials, whatever came next.
[[nodiscard]] bool credentials_accepted(ResticStatus status) {
  return status == ResticStatus::ok || status == ResticStatus::repository_locked ||
         status == ResticStatus::unexpected_output || status == ResticStatus::path_not_found;
}

// Calls the host's request callback with an emptied buffer; the answer is
// always terminated.
[[nodiscard]] bool request_secret(const char16_t* title, const char16_t* text, char16_t* buffer, size_t capacity) {
  // Emptied first, so a dialog that is cancelled or writes nothing leaves an empty string and not
  // an earlier secret.
  secure_zero(buffer, capacity * sizeof(char16_t));
  char16_t title_copy[kTitleUnits];
  char16_t text_copy[kPromptUnits];
  copy_truncated(title_copy, kTitleUnits, title);
  copy_truncated(text_copy, kPromptUnits, text);
  auto request = request_fn.load();
  bool answered = request && request(title_copy, text_copy, buffer, capacity);
  buffer[capacity - 1] = 0;
  return answered;
}

// Recalls or asks for credentials, runs the operation, and repeats while restic or the storage
// refuses what was entered. Each prompt that fails ends the function as cancelled; otherwise the
// status of the last run is returned.
[[nodiscard]] ResticStatus run_with_credentials(const Settings& settings, const Repository& repository, const RunControl& run_control,
                                  Operation operation, void* state, char16_t* message, size_t message_capacity,
                                  const char16_t* listed_path) {
  SecretBuffer<char16_t, kCredentialUnits> credentials;
  SecretBuffer<char16_t, kNoteUnits> note;
  char16_t* password = credentials.data();
  // One buffer holds both secrets, the password in front and the key from kSecretUnits on, so
  // recall_credentials can fill them together and one wipe clears both.
  char16_t* secret_key = credentials.data() + kSecretUnits;
  const char16_t* alias = repository.alias.c_str();
  const bool ask_for_password = password_is_asked(repository);
  const bool ask_for_key = secret_key_is_asked(repository);
  announce_connection();

  bool from_cache = false;
  uint64_t sequence = 0;
  unsigned kinds = 0;
  uint64_t generation = 0;
  if (recall_credentials(alias, credentials.data(), &sequence, &kinds, &generation)) {
    // The remembered kinds must match exactly what is asked for now. If only a password was
    // remembered and the key is now asked for too, the second comparison fails and the entry is
    // forgotten.
    bool fits = ((kinds & kRememberedPassword) != 0) == ask_for_password &&
                ((kinds & kRememberedSecretKey) != 0) == ask_for_key;
    if (fits) {
      from_cache = true;
    } else {
      // The new generation replaces the old one, since remember_credentials is later given it to
      // tell whether the credentials were forgotten in the meantime.
      generation = forget_remembered(alias, sequence);
      credentials.wipe();
      host_log(false, alias,
               u"The remembered credentials were forgotten: the INI file changed how they are given");
    }
  }

  bool asks = !from_cache && (ask_for_key || ask_for_password);
  // Checked before the first prompt and outside the loop, so a retry after a refusal is never held
  // back.
  if (asks && held_back(alias, listed_path)) return ResticStatus::cancelled;
  // Every prompt of a listing that is cancelled is noted for the hold.
  auto cancelled = [&] {
    // Without a request callback the prompt failed because nobody could be asked. That is no
    // cancel by the user, so it starts no hold.
    if (can_request()) note_cancelled_listing(alias, listed_path);
    return ResticStatus::cancelled;
  };
  if (!from_cache && ask_for_key && !ask_secret_key(repository, false, secret_key, kSecretUnits)) return cancelled();

  // Also true when no password is asked for, so the loop goes straight to the operation.
  bool password_in_hand = !ask_for_password || from_cache;
  bool ran = false;
  int refusals = 0;
  ResticStatus status = ResticStatus::ok;
  for (;;) {
    if (!password_in_hand) {
      if (!ask_password(repository, refusals > 0, note.data(), password, kSecretUnits)) return cancelled();
      password_in_hand = true;
      from_cache = false;
    }
    // Clears the text of the previous attempt, which would otherwise stand beside the status of
    // this one.
    if (message && message_capacity) message[0] = 0;
    // Built anew in each pass, because a prompt may have changed the credentials since the last
    // run.
    RepositoryAccess access = make_repository_access(repository, credentials.data());
    OperationContext context{&settings,    &repository, &access, from_cache ? 1 : 0,
                             &run_control, generation,  message, message_capacity};
    status = operation(context, state);
    ran = true;

    if (status == ResticStatus::wrong_password) {
      if (from_cache) {
        generation = forget_remembered(alias, sequence);
        from_cache = false;
        host_log(false, alias, u"The remembered password was refused by restic and forgotten");
      } else {
        host_log(false, alias, u"Password refused by restic");
      }
      // The password does not come from a prompt, so asking could not change it and the refusal is
      // final.
      if (!ask_for_password) break;
      // The description for the next prompt has to be made before the password is erased on the
      // following line.
      describe_password(password, note.data(), note.size());
      secure_zero(password, kSecretBytes);
      password_in_hand = false;
      // With a remembered password, its refusal is the first, two prompts follow, and the third
      // refusal ends the loop with wrong_password.
      if (++refusals < kMostRefusals) continue;
      break;
    }
    if (status == ResticStatus::credentials_refused && ask_for_key) {
      if (from_cache) {
        generation = forget_remembered(alias, sequence);
        // A remembered password stays in the buffer and only the key is asked for again. With
        // from_cache now false, a success stores both as a new entry.
        from_cache = false;
        host_log(false, alias, u"The remembered S3 secret key was refused by the storage and forgotten");
      } else {
        host_log(false, alias, u"S3 secret key refused by the storage: %ls", message ? message : u"");
      }
      if (++refusals >= kMostRefusals) break;
      secure_zero(secret_key, kSecretBytes);
      if (!ask_secret_key(repository, true, secret_key, kSecretUnits)) return cancelled();
      continue;
    }
    break;
  }

  bool stored = false;
  // Only a run that got past the credentials may store them or extend their life; other failures
  // say nothing about whether they are right.
  if (ran && credentials_accepted(status)) {
    bool forgotten_meanwhile = false;
    if (from_cache) {
      touch_remembered(alias, sequence);
    } else if (remember_credentials(alias, password, secret_key, generation, &forgotten_meanwhile)) {
      stored = true;
      host_log(false, alias, ask_for_password ? u"Password accepted" : u"Credentials accepted");
    } else if (forgotten_meanwhile) {
      // A forget that happened during the run wins over the new answer, so the credentials serve
      // this operation alone.
      host_log(false, alias, u"Credentials not remembered: they were forgotten while restic ran with them");
    }
  }
  credentials.wipe();
  // What an operation read with credentials that are not kept must not stay.
  if (ran && !from_cache && !stored) forget_listings_unless_remembered(alias);
  return status;
}

}  // namespace

// The noexcept boundary around run_with_credentials: an allocation failure becomes a status. A
// null operation is refused before anything is asked.
ResticStatus with_repository_credentials(const Settings& settings, const Repository& repository,
                                         const RunControl& run_control, Operation operation, void* state,
                                         char16_t* message, size_t message_capacity,
                                         const char16_t* listed_path) noexcept {
  if (!operation) return ResticStatus::invalid_argument;
  try {
    return run_with_credentials(settings, repository, run_control, operation, state, message, message_capacity,
                                listed_path);
  } catch (const std::bad_alloc&) {
    return ResticStatus::out_of_memory;
  }
}

// True only for an answer that is not empty, which is then in buffer. After a cancelled or empty
// answer the buffer is zeroed; if the prompt cannot be shown at all, the buffer is left untouched.
bool ask_password(const Repository& repository, bool retry, const char16_t* note, char16_t* buffer,
                  size_t capacity) noexcept {
  const char16_t* alias = repository.alias.c_str();
  if (!can_request() || !alias[0] || !buffer || capacity == 0) return false;
  char16_t text[kPromptUnits];
  if (retry && note && note[0])
    format_to(text, kPromptUnits, u"Wrong password. Note: the password you entered %ls. Enter password for '%ls':",
              note, alias);
  else if (retry)
    format_to(text, kPromptUnits, u"Wrong password. Enter password for '%ls':", alias);
  else
    format_to(text, kPromptUnits, u"Enter password for repository '%ls':", alias);
  char16_t title[kTitleUnits];
  format_to(title, kTitleUnits, u"%ls - Restic repository password", alias);

  bool answered = request_secret(title, text, buffer, capacity);
  const char16_t* retry_text = retry ? u" (retry)" : u"";
  if (!answered || !buffer[0]) {
    log_line(u"Password prompt for '%ls'%ls: %ls", alias, retry_text,
             answered ? u"empty password, treated as cancel" : u"cancelled");
    secure_zero(buffer, capacity * sizeof(char16_t));
    return false;
  }
  SecretBuffer<char16_t, kNoteUnits> description;
  bool notable = describe_password(buffer, description.data(), description.size());
  // The log gets the length and the description of the password, not its text.
  log_line(u"Password prompt for '%ls'%ls: %u characters entered%ls%ls", alias, retry_text,
           static_cast<unsigned>(u16_length(buffer)), notable ? u"; the password " : u"",
           notable ? description.data() : u"");
  return true;
}

bool ask_secret_key(const Repository& repository, bool refused, char16_t* buffer, size_t capacity) noexcept {
  const char16_t* alias = repository.alias.c_str();
  if (!can_request() || !buffer || capacity == 0) return false;
  const char16_t* key_id = repository.environment.value(u"AWS_ACCESS_KEY_ID");
  // The format below needs a string for its first %ls, so a missing key ID is shown as empty text.
  if (!key_id) key_id = u"";
  char16_t text[kPromptUnits];
  format_to(text, kPromptUnits,
            refused ? u"The storage refused the key. Enter the S3 secret access key of %ls for repository '%ls':"
                    : u"Enter the S3 secret access key of %ls for repository '%ls':",
            key_id, alias);
  char16_t title[kTitleUnits];
  format_to(title, kTitleUnits, u"%ls - S3 secret access key", alias);

  bool answered = request_secret(title, text, buffer, capacity);
  if (!answered || !buffer[0]) {
    log_line(u"S3 secret key prompt for '%ls': %ls", alias, answered ? u"empty key, treated as cancel" : u"cancelled");
    // Erases whatever the dialog may have written before it was cancelled, as ask_password does.
    secure_zero(buffer, capacity * sizeof(char16_t));
    return false;
  }
  log_line(u"S3 secret key prompt for '%ls': %u characters entered", alias, static_cast<unsigned>(u16_length(buffer)));
  return true;
}

void forget_cancelled_prompt() noexcept {
  ExclusiveGuard guard(cancelled_listing.lock);
  // Clearing the tick is enough: listing_cancelled_just_now tests it before the result can be
  // true, so the old alias and path can stay.
  cancelled_listing.tick = 0;
}

// May be called again to replace the callbacks. A default CredentialHost sets all three to null,
// after which can_request is false and no connect line is announced.
void set_credential_host(const CredentialHost& host) noexcept {
  can_request_fn.store(host.can_request);
  request_fn.store(host.request);
  announce_fn.store(host.announce_connection);
}

}  // namespace tarnwick
