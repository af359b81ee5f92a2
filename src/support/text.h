// Portable text helpers: UTF-8 <-> UTF-16 conversion, case folding, UTF-16 formatting.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// A non-null, non-empty NUL-terminated text.
[[nodiscard]] constexpr bool has_text(const char16_t* text) noexcept { return text && *text; }

// Decodes the UTF-8 character at `p` (`left` bytes readable) into `code_point`:
// its length, or 0 when it is invalid, over-long, a surrogate, above U+10FFFF
// or cut short.
[[nodiscard]] size_t decode_utf8(const unsigned char* p, size_t left, char32_t& code_point) noexcept;

// Strict UTF-8 to UTF-16 into a fixed buffer of `capacity` units (terminator
// included). Returns the units written (without the terminator), or -1 when the
// input is not valid UTF-8 or does not fit; `out` then holds an empty string.
std::ptrdiff_t utf8_to_utf16(std::string_view in, char16_t* out, size_t capacity);

// Strict UTF-16 to UTF-8 (a lone surrogate fails), same conventions.
std::ptrdiff_t utf16_to_utf8(std::u16string_view in, char* out, size_t capacity);

[[nodiscard]] std::optional<std::u16string> to_utf16(std::string_view utf8);
[[nodiscard]] std::optional<std::string> to_utf8(std::u16string_view utf16);

// The largest length <= max_bytes that does not cut a UTF-8 character in two.
size_t utf8_cut_length(std::string_view text, size_t max_bytes);

// A byte no file name may hold: a control character or one of \ / : * ? " < > |.
[[nodiscard]] bool is_reserved_in_name(unsigned char c) noexcept;

// UTF-8 to UTF-16 that never fails: converts the longest prefix of `in` that
// is cut at a character start and fits into `capacity` units; an invalid byte
// becomes U+FFFD. Used for messages taken from restic's output.
size_t utf8_to_utf16_lossy(std::string_view in, char16_t* out, size_t capacity);

// Length of a NUL-terminated UTF-16 text (null gives 0).
size_t u16_length(const char16_t* text);

// Simple case folding of one UTF-16 unit (ASCII, Latin-1, Latin Extended-A,
// Greek and Cyrillic), close to what Windows' ordinal ignore-case compare does.
char16_t fold_case(char16_t c);
[[nodiscard]] bool iequals(std::u16string_view a, std::u16string_view b);
[[nodiscard]] bool istarts_with(std::u16string_view text, std::u16string_view prefix);
// ASCII-only case folding (A-Z) for byte strings.
[[nodiscard]] bool iequals_ascii(std::string_view a, std::string_view b);
int compare_ascii_nocase(std::string_view a, std::string_view b);

// printf-style formatting into UTF-16. Conversions: %ls (const char16_t*),
// %s and %hs (const char*, UTF-8), %lc (char16_t promoted to int), %d %i %u %x
// with the h, l, ll and z modifiers, %f with a precision, %%; flags '-' and
// '0', width and precision (for strings: units or bytes to take at most).
// The output is truncated to `capacity` - 1 units and always terminated;
// returns the units written.
size_t vformat_to(char16_t* out, size_t capacity, const char16_t* format, va_list args);
size_t format_to(char16_t* out, size_t capacity, const char16_t* format, ...);
std::u16string format_u16(const char16_t* format, ...);

// Copies `text` into a fixed buffer, truncated, always terminated.
size_t copy_truncated(char16_t* out, size_t capacity, std::u16string_view text);

}  // namespace tarnwick
