// The folder-name time format (SnapshotTimeFormat): its grammar, its default
// and the names it renders. Tokens: YYYY YY MM DD hh mm ss zzzz; everything
// else is copied as it stands.
#pragma once
#include <cstddef>
#include <string_view>

#include "support/timestamp.h"

namespace tarnwick {

inline constexpr const char* kDefaultTimeFormat = "YYYY-MM-DD_hh-mm-ss";
inline constexpr size_t kMaxTimeFormatBytes = 64;
inline constexpr size_t kTimeNameCapacity = 81;  // 80 characters from a 64-byte format, and the NUL

// At most 64 bytes of UTF-8 with at least one token, no character a file name
// may not hold, not ending in "." or " ".
[[nodiscard]] bool check_time_format(const char* format) noexcept;
// Renders the calendar fields as restic wrote them; `out` holds kTimeNameCapacity bytes.
void render_time_name(const char* format, const Timestamp& time, char* out) noexcept;
// The length of the start of `name` that render_time_name could give under
// `format` (letters in any ASCII case), or npos.
[[nodiscard]] size_t match_time_name(std::string_view name, const char* format) noexcept;

}  // namespace tarnwick
