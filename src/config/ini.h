// Tarnwick.ini as text: decoding the file's bytes and walking its entries.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "config/config_system.h"

namespace tarnwick {

// UTF-16 LE or BE after an FF FE / FE FF marker (an odd last byte ignored);
// otherwise UTF-8 without its EF BB BF marker, strictly; when that fails, UTF-8
// with replacement characters if the marker was there, else the ANSI code page.
// The text ends at its first NUL, as the C string it stands for would.
[[nodiscard]] std::u16string decode_ini_text(std::string_view bytes, const ConfigSystem& system);

// The decoded file; none when it cannot be read or is above 4 MiB.
[[nodiscard]] std::optional<std::u16string> read_ini_text(const ConfigSystem& system, std::u16string_view path);

// One "key = value" line inside a section. Views into the text being walked.
struct IniEntry {
  std::u16string_view section;
  std::u16string_view key;
  std::u16string_view value;
  char16_t quote = 0;  // the quote removed from around the value, or 0
};

struct IniCursor {
  explicit IniCursor(std::u16string_view text) noexcept : text(text) {}
  std::u16string_view text;
  size_t position = 0;
  bool in_section = false;  // false until the first section header
  std::u16string_view section;
  char16_t quote = 0;  // of the last value returned
};

// The next entry that belongs to a section; false at the end of the text.
[[nodiscard]] bool next_ini_entry(IniCursor& cursor, IniEntry& entry) noexcept;

}  // namespace tarnwick
