// What asking for credentials needs from the host: its request dialog and
// the connect line of its log window. The plug-in registers them at
// initialisation; until then nothing is asked and no line goes out.
#pragma once
#include <cstddef>

namespace tarnwick {

struct CredentialHost {
  // Whether the host gave a request callback: without one nothing can be asked.
  bool (*can_request)() = nullptr;
  // The host's password dialog; true when it was answered.
  bool (*request)(char16_t* title, char16_t* text, char16_t* buffer, size_t capacity) = nullptr;
  // The connect line for the log window, once per connection.
  void (*announce_connection)() = nullptr;
};

void set_credential_host(const CredentialHost& host) noexcept;

}  // namespace tarnwick
