/*
 * Holds the single connection to the host and adapts its callbacks to the function types of the
 * log, credential and restic layers. register_host_services passes plain function pointers down,
 * and these read the shared HostConnection when they are called. Where a callback is missing, the
 * adapters do nothing or answer no, so a run goes on without a log window or progress display. Log
 * lines wait for the `connected` flag, which announce_connection sets.
 */
#include "plugin/host.h"

#include "credentials/credential_host.h"
#include "support/log.h"
#include "support/win_util.h"

namespace tarnwick {

// A function-local static is constructed on first use, also when several threads arrive at once.
HostConnection& host() {
  static HostConnection connection;
  return connection;
}

namespace {

bool log_window_open() {
  HostConnection& h = host();
  return h.connected.load() != 0 && h.log;
}

void write_log_window_line(const char16_t* text) {
  HostConnection& h = host();
  if (h.log && h.connected.load() != 0) h.log(h.plugin_number, kLogDetails, const_cast<wchar_t*>(as_wide(text)));
}

bool can_request() { return host().request != nullptr; }

bool request_password(char16_t* title, char16_t* text, char16_t* buffer, size_t capacity) {
  HostConnection& h = host();
  if (!h.request) return false;
  return h.request(h.plugin_number, kRequestPassword, as_wide(title), as_wide(text), as_wide(buffer),
                   static_cast<int>(capacity)) != 0;
}

// The connect line goes to the host's log window once per connection, even
// when several calls race here.
void announce_connection() {
  HostConnection& h = host();
  // Tested before the exchange, so that with the log switched off or absent the flag stays 0 and a
  // later call can still announce.
  if (h.connection_log.load() == 0 || !h.log) return;
  // exchange returns the old value, so one thread alone sees 0 and writes the line.
  if (h.connected.exchange(1) != 0) return;
  wchar_t text[] = L"CONNECT \\";
  h.log(h.plugin_number, kLogConnect, text);
}

}  // namespace

void register_host_services() noexcept {
  set_host_log_window(log_window_open, write_log_window_line);
  CredentialHost credential_host;
  credential_host.can_request = can_request;
  credential_host.request = request_password;
  credential_host.announce_connection = announce_connection;
  set_credential_host(credential_host);
}

// The host is asked through its progress callback with 0 percent. `context` must be a
// ProgressContext or null, since it is cast unchecked; without names the source is a backslash and
// the target empty.
int poll_host_cancel(void* context) {
  HostConnection& h = host();
  if (!h.progress) return 0;
  auto* progress = static_cast<const ProgressContext*>(context);
  wchar_t backslash[] = L"\\";
  wchar_t empty[] = L"";
  wchar_t* source = backslash;
  wchar_t* target = empty;
  if (progress) {
    if (progress->source) source = const_cast<wchar_t*>(as_wide(progress->source));
    if (progress->target) target = const_cast<wchar_t*>(as_wide(progress->target));
  }
  return h.progress(h.plugin_number, source, target, 0) != 0 ? 1 : 0;
}

// With a null context the total is 0, which report_copy_share reports as 0 percent instead of
// dividing by it.
int report_copy_progress(uint64_t done, void* context) {
  auto* progress = static_cast<const ProgressContext*>(context);
  return report_copy_share(progress, done, progress ? progress->size : 0);
}

int report_copy_share(const ProgressContext* progress, uint64_t done, uint64_t total) {
  HostConnection& h = host();
  if (!h.progress) return 0;
  int percent = 0;
  if (total != 0) {
    uint64_t value = done * 100 / total;
    // 50 of 200 bytes give 25; 200 of 200, or more than the total, give 99.
    percent = value > 99 ? 99 : static_cast<int>(value);
  }
  wchar_t empty[] = L"";
  wchar_t* source = empty;
  wchar_t* target = empty;
  if (progress && progress->source) {
    source = const_cast<wchar_t*>(as_wide(progress->source));
    if (progress->target) target = const_cast<wchar_t*>(as_wide(progress->target));
  } else if (progress && progress->target) {
    target = const_cast<wchar_t*>(as_wide(progress->target));
  }
  return h.progress(h.plugin_number, source, target, percent) != 0 ? 1 : 0;
}

bool root_name_to_ansi(const char16_t* name, char (&out)[kAnsiRootNameBytes], size_t* length) {
  bool utf8 = GetACP() == CP_UTF8;  // best-fit flags and the default-character report are refused for UTF-8
  BOOL used_default = FALSE;
  // WC_NO_BEST_FIT_CHARS makes a merely similar character count as a default one, so that
  // `used_default` catches it; without the flag the name would change unnoticed.
  int converted = WideCharToMultiByte(CP_ACP, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, as_wide(name), -1, out,
                                      static_cast<int>(kAnsiRootNameBytes), nullptr, utf8 ? nullptr : &used_default);
  if (converted <= 0 || used_default) return false;
  // For "abc" converted is 4 and the length 3.
  if (length) *length = static_cast<size_t>(converted - 1);  // converted counts the terminator
  return true;
}

}  // namespace tarnwick
