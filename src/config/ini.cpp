/*
 * Decodes the bytes of an INI file to UTF-16 and walks the text line by line. decode_bytes chooses
 * the encoding, decode_ini_text cuts the result at its first NUL, and read_ini_text puts the file
 * access in front. next_ini_entry keeps its position and the current section in the cursor between
 * calls. Sections, keys and values are views into the cursor's text, so that text must outlive the
 * cursor and the entries.
 */
#include "config/ini.h"

#include "config/paths.h"
#include "support/text.h"

namespace tarnwick {
namespace {

std::u16string decode_utf16(std::string_view bytes, bool big_endian) {
  // Halving the size drops an odd last byte, which keeps the index 2 * i + 1 in range.
  std::u16string text(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i) {
    auto first = static_cast<unsigned char>(bytes[2 * i]);
    auto second = static_cast<unsigned char>(bytes[2 * i + 1]);
    text[i] = static_cast<char16_t>(big_endian ? (first << 8) | second : (second << 8) | first);
  }
  return text;
}

std::u16string decode_bytes(std::string_view bytes, const ConfigSystem& system) {
  if (bytes.size() >= 2) {
    auto b0 = static_cast<unsigned char>(bytes[0]);
    auto b1 = static_cast<unsigned char>(bytes[1]);
    if (b0 == 0xFF && b1 == 0xFE) return decode_utf16(bytes.substr(2), false);
    if (b0 == 0xFE && b1 == 0xFF) return decode_utf16(bytes.substr(2), true);
  }
  bool marker = bytes.substr(0, 3) == "\xEF\xBB\xBF";
  if (marker) bytes.remove_prefix(3);
  // Strict UTF-8 is tried before the ANSI code page because plain ASCII and unmarked UTF-8 pass
  // it, while ANSI text with accented letters usually fails.
  if (auto strict = to_utf16(bytes)) return std::move(*strict);
  if (marker) {
    // UTF-8 never needs more UTF-16 units than it has bytes; the extra unit leaves room for a
    // terminator.
    std::u16string lossy(bytes.size() + 1, u'\0');
    lossy.resize(utf8_to_utf16_lossy(bytes, lossy.data(), lossy.size()));
    return lossy;
  }
  if (auto ansi = system.decode_ansi(bytes)) return std::move(*ansi);
  return {};
}

std::u16string_view trim_left(std::u16string_view text) noexcept {
  while (!text.empty() && is_ini_space(text.front())) text.remove_prefix(1);
  return text;
}

}  // namespace

std::u16string decode_ini_text(std::string_view bytes, const ConfigSystem& system) {
  std::u16string text = decode_bytes(bytes, system);
  size_t nul = text.find(u'\0');
  if (nul != std::u16string::npos) text.resize(nul);
  return text;
}

std::optional<std::u16string> read_ini_text(const ConfigSystem& system, std::u16string_view path) {
  std::optional<std::string> bytes = system.read_file(path);
  // The size is tested again here, so the limit holds for any ConfigSystem, not just one that
  // enforces it itself.
  if (!bytes || bytes->size() > kMaxIniBytes) return std::nullopt;
  return decode_ini_text(*bytes, system);
}

bool next_ini_entry(IniCursor& cursor, IniEntry& entry) noexcept {
  const std::u16string_view text = cursor.text;
  while (cursor.position < text.size()) {
    size_t end = text.find_first_of(u"\r\n", cursor.position);
    if (end == std::u16string_view::npos) end = text.size();
    std::u16string_view line = trim_left(text.substr(cursor.position, end - cursor.position));
    // Steps over a single line-end character. The "\n" of a "\r\n" pair then makes an empty line,
    // which is skipped.
    cursor.position = end < text.size() ? end + 1 : end;
    if (line.empty() || line.front() == u';' || line.front() == u'#') continue;

    if (line.front() == u'[') {
      size_t close = line.find(u']');
      // A header without "]" is ignored, and the entries after it still belong to the previous
      // section.
      if (close == std::u16string_view::npos) continue;
      if (istarts_with(trim_left(line.substr(1)), u"Repository:")) {
        // An alias may contain "]": the header then ends at the line's last "]".
        size_t last = line.rfind(u']');
        // "[Repository:a]b]" gives the alias "a]b". In "[Repository:a] x]y" text follows the last
        // "]", so the first one closes the header.
        if (trim(line.substr(last + 1)).empty()) close = last;
      }
      cursor.section = trim(line.substr(1, close - 1));
      cursor.in_section = true;
      continue;
    }

    size_t equals = line.find(u'=');
    if (equals == std::u16string_view::npos || !cursor.in_section) continue;
    std::u16string_view value = trim(line.substr(equals + 1));
    char16_t quote = 0;
    // The size test keeps a lone quote from pairing with itself. Spaces inside the quotes are
    // trimmed too.
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front()) {
      quote = value.front();
      value = trim(value.substr(1, value.size() - 2));
    }
    cursor.quote = quote;
    entry.section = cursor.section;
    entry.key = trim(line.substr(0, equals));
    entry.value = value;
    entry.quote = quote;
    return true;
  }
  return false;
}

}  // namespace tarnwick
