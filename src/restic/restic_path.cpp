// Snapshot ids and paths inside a snapshot in restic's form (portable).
#include <cstring>
#include <string_view>

#include "restic/restic_path.h"
#include "support/path_syntax.h"
#include "support/text.h"

namespace tarnwick {
namespace {

// Length of a leading "/\\server\share" prefix, or 0.
size_t share_prefix_length(std::string_view path) {
  SharePrefix prefix;
  // The slash is left out for the parser and counted again afterwards: "/\\srv\data\x" gives 1 +
  // 10 = 11.
  if (path.empty() || path[0] != '/' || !read_share_prefix(path.substr(1), &prefix)) return 0;
  return 1 + prefix.length;
}

}  // namespace

bool is_share_component(std::string_view name) noexcept {
  bool meaningful = false;
  // Unsigned, so that UTF-8 bytes from 0x80 on pass instead of comparing as negative. NUL is
  // refused as a control character before strchr could match its own terminator.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || std::strchr(":*?\"<>|", c)) return false;
    if (c != '.' && c != ' ') meaningful = true;
  }
  return meaningful;
}

bool read_share_prefix(std::string_view text, SharePrefix* prefix) noexcept {
  if (text.size() < 2 || text[0] != '\\' || text[1] != '\\') return false;
  size_t server_end = component_end(text, 2);
  if (server_end >= text.size() || text[server_end] != '\\') return false;
  size_t share_end = component_end(text, server_end + 1);
  std::string_view server = text.substr(2, server_end - 2);
  std::string_view share = text.substr(server_end + 1, share_end - server_end - 1);
  // An empty name fails here too, so "\\srv\" is no prefix.
  if (!is_share_component(server) || !is_share_component(share)) return false;
  if (prefix) *prefix = SharePrefix{server, share, share_end};
  return true;
}

bool is_snapshot_id(const char* id) noexcept {
  if (!id) return false;
  size_t n = 0;
  for (; id[n]; ++n) {
    char c = id[n];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    // A 65th character is refused even when it is hexadecimal.
    if (!hex || n == 64) return false;
  }
  return n >= 1;
}

// A null or empty path means the root, "/". After false, `out` may hold a partial path without a
// NUL and must not be used.
bool to_restic_path(const char16_t* path, char* out) noexcept {
  constexpr size_t kMax = kResticPathCapacity - 1;
  out[0] = '/';
  out[1] = 0;
  if (!path || !*path) return true;
  char utf8[kResticPathCapacity];
  std::ptrdiff_t converted = utf16_to_utf8(path, utf8, sizeof utf8);
  if (converted < 0) return false;
  std::string_view text(utf8, static_cast<size_t>(converted));

  size_t length = 1;
  size_t from = share_prefix_length(text);
  if (from > 0) {
    // The prefix keeps its backslashes. Its offsets are the same in both buffers because each
    // begins with "/", so `from` is also the new length.
    text.substr(1, from - 1).copy(out + 1, from - 1);
    length = from;
  }
  for (size_t i = from; i < text.size(); ++i) {
    char c = text[i];
    if (is_separator(c)) {
      // Runs of separators collapse, and a leading one merges with the "/" already in place:
      // "\a\\b\" and "a\b" both become "/a/b", the first once its trailing slash is cut.
      if (out[length - 1] == '/') continue;
      c = '/';
    }
    if (length == kMax) return false;
    out[length++] = c;
  }
  while (length > 1 && out[length - 1] == '/') --length;
  out[length] = 0;
  // restic resolves "." and "..": such a path would reach another entry than the one named.
  for (size_t start = 1; start < length;) {
    size_t end = start;
    while (end < length && out[end] != '/') ++end;
    std::string_view name(out + start, end - start);
    if (name == "." || name == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace tarnwick
