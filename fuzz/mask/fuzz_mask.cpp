// Masks the user information of a location in arbitrary text: the first byte
// gives the length of the user information, the bytes after it follow, then
// the text. The text never grows, and the user information as configured,
// standing between "//" and "@", never survives.
//
// With the first byte's high bit set, the input instead makes a password with
// "/", "?", "#" or "%" in it, which Go's URL parser cannot read, and the
// messages restic prints for such a location in each of its forms (plain, in
// Go's quotes, in JSON, JSON around Go's quotes): after masking, no three
// consecutive characters of the password are left in any of them.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/mask.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Characters no escaping changes, none of them in the message templates below
// three in a row, so a run of three in a masked message can only be the password's.
constexpr std::string_view kPasswordCharacters = "ABCDEFGHJKMNPQRSTUVWXYZ0123456789/?#%";  // no L: "URL"
constexpr std::string_view kBreaking = "/?#%";

// One layer of quoting as Go's %q and JSON do it for these texts.
std::string quoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// What Go's URL parser and restic say of https://user:password@backup.example.com/repo/.
std::vector<std::string> restic_messages(const std::string& user, const std::string& password) {
  std::string url = "https://" + user + ":" + password + "@backup.example.com/repo/";
  url = url.substr(0, url.find('#'));  // Go parses, and quotes, the URL without its fragment
  std::string port = password.substr(0, password.find_first_of("/?#"));
  std::vector<std::string> messages = {
      "Fatal: parsing repository location failed: parse \"" + url + "\": invalid port \":" + port + "\" after host",
      "Fatal: unable to open repository at rest:https://" + user + ":" + password + "@backup.example.com/repo",
  };
  // Only a port of digits and no broken escape get past Go's parser: restic then tries the host named
  // by the user name.
  bool escapes_read = true;
  for (size_t p = password.find('%'); p != std::string::npos; p = password.find('%', p + 1))
    escapes_read = escapes_read && p + 2 < password.size() && std::isxdigit(static_cast<unsigned char>(password[p + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(password[p + 2]));
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos && escapes_read)
    messages.push_back("Stat(<config/>) returned error, retrying after a while: Head \"https://:***@" + url.substr(8) +
                       "config\": dial tcp: lookup " + user + ": no such host");
  if (size_t percent = url.find('%'); percent != std::string::npos)
    messages.push_back("Fatal: parsing repository location failed: parse \"" + url + "\": invalid URL escape \"" +
                       url.substr(percent, 3) + "\"");
  return messages;
}

void check_broken_location(const uint8_t* data, size_t size) {
  if (size < 2) return;
  std::string user(1 + data[0] % 6, 'u');
  for (size_t i = 0; i < user.size() && i + 1 < size; ++i) user[i] = static_cast<char>('a' + data[1 + i] % 26);
  std::string password;
  for (size_t i = 1 + user.size(); i < size && password.size() < 64; ++i)
    password += kPasswordCharacters[data[i] % kPasswordCharacters.size()];
  if (password.find_first_of(kBreaking) == std::string::npos)
    password.insert(password.size() / 2, 1, kBreaking[data[0] / 8 % kBreaking.size()]);
  const std::string user_info = user + ":" + password;
  for (const std::string& message : restic_messages(user, password)) {
    const std::string json_go = "{\"message\":\"" + quoted(quoted(message)) + "\"}";
    for (std::string text : {message, quoted(message), "{\"message\":\"" + quoted(message) + "\"}", json_go}) {
      tarnwick::mask_user_info(text, user_info);
      for (size_t i = 0; i + 3 <= password.size(); ++i) check(text.find(password.substr(i, 3)) == std::string::npos);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 0x80) {
    check_broken_location(data, size);
    return 0;
  }
  const size_t info_length = data[0] % 64 < size - 1 ? data[0] % 64 : size - 1;
  const std::string_view user_info(reinterpret_cast<const char*>(data + 1), info_length);
  std::string text(reinterpret_cast<const char*>(data + 1 + info_length), size - 1 - info_length);
  const size_t before = text.size();
  tarnwick::mask_user_info(text, user_info);
  check(text.size() <= before);
  // A "/", "@" or "*" inside could join the masked text with what follows into a new occurrence.
  if (!user_info.empty() && user_info.find_first_of("/@*") == std::string_view::npos)
    check(text.find("//" + std::string(user_info) + "@") == std::string::npos);
  return 0;
}
