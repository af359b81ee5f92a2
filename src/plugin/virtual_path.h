// The paths the host passes: "\" (the root), "\alias", "\alias\view\...".
#pragma once
#include <cstddef>
#include <string_view>

#include "config/settings.h"

namespace tarnwick {

struct VirtualPath {
  enum class Kind { root, repository, invalid };
  Kind kind = Kind::invalid;
  char16_t alias[260] = {};
  // Into the host's text: empty for the repository itself, else from the last
  // backslash before the component that follows the alias.
  const char16_t* rest = u"";
};

// 1 valid, 0 invalid.
[[nodiscard]] int parse_virtual_path(const char16_t* path, VirtualPath* out);

// The text after the last backslash of `path`, or the whole path.
[[nodiscard]] std::u16string_view last_component(std::u16string_view path) noexcept;

// "🗑 Forget ": the wastebasket (two units), a space, Forget and a space.
inline constexpr char16_t kForgetPrefix[] = u"\U0001F5D1 Forget ";
inline constexpr size_t kForgetPrefixUnits = 10;

// An alias whose first ten units equal the forget prefix, case ignored.
[[nodiscard]] bool is_reserved_alias(std::u16string_view alias);

// The first repository whose alias equals `alias` without regard to case, in
// configuration order; none for a null or empty alias.
[[nodiscard]] const Repository* find_repository(const Settings& settings, const char16_t* alias);

}  // namespace tarnwick
