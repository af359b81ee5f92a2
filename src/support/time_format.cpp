/*
 * Checks a format for time-based names, writes a name from it and recognises such a name again.
 * All three functions walk the format from left to right and ask the same lookup for a token at
 * each position, so they agree on what is a field and what is literal text. Checking comes first:
 * neither rendering nor matching validates the format.
 */
#include "support/time_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "support/text.h"

namespace tarnwick {
namespace {

enum class Token { none, year4, year2, month, day, hour, minute, second, zone };

struct TokenText {
  const char* text;
  size_t length;
  Token token;
};
// The first match wins, so "YYYY" must stand before "YY", or a four-digit year would be read as
// two short ones. Case matters: "MM" is the month, "mm" the minute.
constexpr TokenText kTokens[] = {{"YYYY", 4, Token::year4}, {"YY", 2, Token::year2}, {"MM", 2, Token::month},
                                 {"DD", 2, Token::day},     {"hh", 2, Token::hour},  {"mm", 2, Token::minute},
                                 {"ss", 2, Token::second},  {"zzzz", 4, Token::zone}};

const TokenText* token_at(const char* p) {
  for (const TokenText& t : kTokens)
    if (std::strncmp(p, t.text, t.length) == 0) return &t;
  return nullptr;
}

// Adding 100 brings negative values into range too: -1 gives 99, so the field is always two digits
// wide.
unsigned two_digits(int value) { return static_cast<unsigned>((value % 100 + 100) % 100); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool same_ascii_nocase(char a, char b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return lower(a) == lower(b);
}

}  // namespace

bool check_time_format(const char* format) noexcept {
  if (!format) return false;
  size_t length = std::strlen(format);
  if (length == 0 || length > kMaxTimeFormatBytes) return false;
  // Whole characters only: no over-long form, surrogate or value above U+10FFFF.
  char16_t wide[kMaxTimeFormatBytes + 1];
  // The buffer has a unit for each byte and one for the terminator, so a failure here means
  // invalid UTF-8.
  if (utf8_to_utf16(std::string_view(format, length), wide, std::size(wide)) < 0) return false;
  bool has_token = false;
  for (size_t i = 0; i < length;) {
    if (const TokenText* t = token_at(format + i)) {
      has_token = true;
      i += t->length;
      continue;
    }
    // Applies to literal bytes; slashes and colons are refused too, so the result is a single path
    // component.
    if (is_reserved_in_name(static_cast<unsigned char>(format[i]))) return false;
    ++i;
  }
  // Windows drops dots and spaces at the end of a file name, so the stored name would differ from
  // the rendered one.
  char last = format[length - 1];
  return has_token && last != '.' && last != ' ';
}

// `out` must have room for kTimeNameCapacity bytes. A longer result is cut there and still
// terminated; a null format gives an empty name.
void render_time_name(const char* format, const Timestamp& time, char* out) noexcept {
  size_t used = 0;
  auto put = [&](const char* text, size_t n) {
    n = std::min(n, kTimeNameCapacity - 1 - used);
    std::memcpy(out + used, text, n);
    used += n;
  };
  for (const char* p = format ? format : ""; *p;) {
    const TokenText* t = token_at(p);
    if (!t) {
      // Literal text is copied byte by byte, which keeps multi-byte characters whole because
      // tokens are pure ASCII.
      put(p++, 1);
      continue;
    }
    char field[8];
    int n = 0;
    switch (t->token) {
      case Token::year4: n = std::snprintf(field, sizeof field, "%04u", static_cast<unsigned>((time.year % 10000 + 10000) % 10000)); break;
      case Token::year2: n = std::snprintf(field, sizeof field, "%02u", two_digits(time.year)); break;
      case Token::month: n = std::snprintf(field, sizeof field, "%02u", two_digits(time.month)); break;
      case Token::day: n = std::snprintf(field, sizeof field, "%02u", two_digits(time.day)); break;
      case Token::hour: n = std::snprintf(field, sizeof field, "%02u", two_digits(time.hour)); break;
      case Token::minute: n = std::snprintf(field, sizeof field, "%02u", two_digits(time.minute)); break;
      case Token::second: n = std::snprintf(field, sizeof field, "%02u", two_digits(time.second)); break;
      case Token::zone: {
        int zone = time.zone_minutes;
        // Splitting the magnitude keeps the sign out of the division: -330 minutes becomes
        // "-0530".
        unsigned magnitude = static_cast<unsigned>(zone < 0 ? -zone : zone);
        n = std::snprintf(field, sizeof field, "%c%02u%02u", zone < 0 ? '-' : '+', (magnitude / 60) % 100,
                          magnitude % 60);
        break;
      }
      case Token::none: break;
    }
    put(field, static_cast<size_t>(std::max(n, 0)));
    p += t->length;
  }
  out[used] = '\0';
}

// Returns how many bytes of `name` the format covers, or npos; text behind them is the caller's
// concern. "YYYY-MM" on "2024-05-x" gives 7. Fields are checked for digits, not for range, so
// month 99 matches. The format must not be null.
size_t match_time_name(std::string_view name, const char* format) noexcept {
  size_t i = 0;
  auto digits = [&](size_t count) {
    for (size_t k = 0; k < count; ++k, ++i)
      if (i >= name.size() || !is_digit(name[i])) return false;
    return true;
  };
  for (const char* p = format; *p;) {
    if (const TokenText* t = token_at(p)) {
      p += t->length;
      if (t->token == Token::zone) {
        if (i >= name.size() || (name[i] != '+' && name[i] != '-')) return std::string_view::npos;
        ++i;
      }
      // A zone is a sign, consumed above, and four digits; other fields have two, except the
      // four-digit year.
      if (!digits(t->token == Token::year4 || t->token == Token::zone ? 4 : 2)) return std::string_view::npos;
      continue;
    }
    if (i >= name.size() || !same_ascii_nocase(name[i], *p)) return std::string_view::npos;
    ++i;
    ++p;
  }
  return i;
}

}  // namespace tarnwick
