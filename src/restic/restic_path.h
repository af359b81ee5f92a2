// Snapshot ids and paths inside a snapshot in restic's form (portable).
#pragma once
#include <cstddef>
#include <string_view>

namespace tarnwick {

// Restic's form of a path inside a snapshot, UTF-8, at most 3072 bytes.
inline constexpr size_t kResticPathCapacity = 3073;
// 64 lowercase hexadecimal characters and the NUL.
inline constexpr size_t kRepositoryIdCapacity = 65;

// A short or full snapshot id: 1 to 64 hexadecimal characters.
[[nodiscard]] bool is_snapshot_id(const char* id) noexcept;

// A server or share name of a network-share path: printable, none of
// :*?"<>|, and not only dots and blanks.
[[nodiscard]] bool is_share_component(std::string_view name) noexcept;

// A leading "\\server\share" of `text`, followed by a separator or the end,
// both names share components.
struct SharePrefix {
  std::string_view server;
  std::string_view share;
  size_t length = 0;  // "\\server\share"
};
[[nodiscard]] bool read_share_prefix(std::string_view text, SharePrefix* prefix) noexcept;

// The host's form (backslashes) to restic's ("/" first, "/" between
// components, a leading network-share prefix kept). `out` holds
// kResticPathCapacity bytes. False when the result would not fit, the
// path is not valid UTF-16 or a component is "." or "..".
[[nodiscard]] bool to_restic_path(const char16_t* path, char* out) noexcept;

}  // namespace tarnwick
