/*
 * Converts between UTF-8 and UTF-16, compares text without regard to case and formats printf-style
 * into UTF-16. Both directions of conversion work code point by code point into a buffer the
 * caller sizes, and the optional-returning wrappers allocate one large enough for the worst case.
 * Strict conversions fail as a whole, while the lossy one replaces bad bytes and truncates; the
 * formatter uses the lossy one for byte strings. Formatting runs through a bounded writer that
 * reports what it stored, so the growing variant detects truncation from a full buffer and starts
 * again.
 */
#include "support/text.h"

#include <cstdio>
#include <cstring>

namespace tarnwick {
namespace {

// One code point as one unit or a surrogate pair; returns the units written.
size_t put_utf16(char32_t cp, char16_t* out) {
  // U+1F600 needs a pair: less 0x10000 it is 0xF600, whose upper bits 0x3D give 0xD83D and whose
  // lower ten bits 0x200 give 0xDE00.
  if (cp < 0x10000) {
    out[0] = static_cast<char16_t>(cp);
    return 1;
  }
  cp -= 0x10000;
  out[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
  out[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  return 2;
}

// Strict: -1 (and an empty `out`) on an invalid byte or when the text does
// not fit. Lossy: an invalid byte becomes U+FFFD, and the conversion stops
// before the first character that does not fit.
std::ptrdiff_t convert_utf8(std::string_view in, char16_t* out, size_t capacity, bool strict) {
  size_t written = 0;
  auto p = reinterpret_cast<const unsigned char*>(in.data());
  for (size_t i = 0; i < in.size();) {
    char32_t cp = 0;
    size_t n = decode_utf8(p + i, in.size() - i, cp);
    // A failed decode may have left partial bits in cp, so it is overwritten here. Advancing by a
    // single byte lets decoding pick up again at the next character start; a lone E2 82 at the end
    // thus gives two U+FFFD.
    if (n == 0 && !strict) cp = 0xFFFD, n = 1;
    size_t units = cp >= 0x10000 ? 2 : 1;
    // The extra 1 keeps room for the terminator. Both callers turn away a capacity of 0, so out[0]
    // can be written even when nothing fits.
    if (n == 0 || written + units + 1 > capacity) {
      // In lossy mode n is at least 1 by now, so this can only mean that the buffer is full; what
      // was converted so far is kept.
      if (!strict) break;
      out[0] = 0;
      return -1;
    }
    written += put_utf16(cp, out + written);
    i += n;
  }
  out[written] = 0;
  return static_cast<std::ptrdiff_t>(written);
}

}  // namespace

// Reads p[0] before looking at `left`, so the caller must have at least one byte. The lead byte
// sets the length, the first payload bits and the smallest value that length may encode; each
// following byte adds six bits. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9, length 2. On failure
// cp may hold a partial value.
size_t decode_utf8(const unsigned char* p, size_t left, char32_t& cp) noexcept {
  unsigned char b = p[0];
  size_t n;
  char32_t min;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    n = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, cp = b & 0x07, min = 0x10000;
  } else {
    // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a character.
    return 0;
  }
  if (left < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // The minimum rejects over-long forms: C0 AF decodes to 0x2F, which is below 0x80 and belongs in
  // one byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::ptrdiff_t utf8_to_utf16(std::string_view in, char16_t* out, size_t capacity) {
  if (capacity == 0) return -1;
  return convert_utf8(in, out, capacity, true);
}

std::ptrdiff_t utf16_to_utf8(std::u16string_view in, char* out, size_t capacity) {
  if (capacity == 0) return -1;
  size_t written = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate must be followed by a low one; the length is tested first so that in[i +
      // 1] is not read past the end.
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) {
        out[0] = 0;
        return -1;
      }
      // Rebuilds the code point from the pair: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600. The extra step of i then consumes the low half, which would otherwise fail as a
      // lone surrogate.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      out[0] = 0;
      return -1;
    }
    char buffer[4];
    size_t n;
    // The value picks the shortest form, with six bits in each trailing byte. U+20AC takes three:
    // 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C, that is E2 82 AC.
    if (cp < 0x80) {
      buffer[0] = static_cast<char>(cp), n = 1;
    } else if (cp < 0x800) {
      buffer[0] = static_cast<char>(0xC0 | (cp >> 6));
      buffer[1] = static_cast<char>(0x80 | (cp & 0x3F)), n = 2;
    } else if (cp < 0x10000) {
      buffer[0] = static_cast<char>(0xE0 | (cp >> 12));
      buffer[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buffer[2] = static_cast<char>(0x80 | (cp & 0x3F)), n = 3;
    } else {
      buffer[0] = static_cast<char>(0xF0 | (cp >> 18));
      buffer[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      buffer[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buffer[3] = static_cast<char>(0x80 | (cp & 0x3F)), n = 4;
    }
    // The character is encoded aside first, so its full length is known before anything is copied
    // and the terminator still has its place.
    if (written + n + 1 > capacity) {
      out[0] = 0;
      return -1;
    }
    std::memcpy(out + written, buffer, n);
    written += n;
  }
  out[written] = 0;
  return static_cast<std::ptrdiff_t>(written);
}

std::optional<std::u16string> to_utf16(std::string_view utf8) {
  // A UTF-8 byte never yields more than one UTF-16 unit (four bytes make two), so the buffer
  // cannot be too small and a failure means invalid input.
  std::u16string result(utf8.size() + 1, u'\0');
  std::ptrdiff_t n = utf8_to_utf16(utf8, result.data(), result.size());
  if (n < 0) return std::nullopt;
  result.resize(static_cast<size_t>(n));
  return result;
}

std::optional<std::string> to_utf8(std::u16string_view utf16) {
  // Three bytes per unit is the worst case: a unit below 0x10000 needs at most three, and a
  // surrogate pair needs four for its two units.
  std::string result(utf16.size() * 3 + 1, '\0');
  std::ptrdiff_t n = utf16_to_utf8(utf16, result.data(), result.size());
  if (n < 0) return std::nullopt;
  result.resize(static_cast<size_t>(n));
  return result;
}

size_t utf8_cut_length(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text.size();
  // text[n] is the first byte to be dropped. While it is a continuation byte the cut lies inside a
  // character, so it moves back to the lead byte. For 61 C3 A9 and a limit of 2, text[2] is A9,
  // and the result is 1.
  size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

bool is_reserved_in_name(unsigned char c) noexcept {
  // strchr also finds the terminator when asked for 0, but the first test has already caught that
  // byte. Bytes from 0x80 up pass, so UTF-8 names are accepted.
  return c < 0x20 || c == 0x7F || std::strchr("\\/:*?\"<>|", c) != nullptr;
}

size_t utf8_to_utf16_lossy(std::string_view in, char16_t* out, size_t capacity) {
  if (capacity == 0) return 0;
  return static_cast<size_t>(convert_utf8(in, out, capacity, false));
}

size_t u16_length(const char16_t* text) {
  if (!text) return 0;
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

// Folds towards upper case and maps one unit to exactly one unit, which lets iequals compare
// lengths first. Units outside the handled ranges, surrogates among them, come back unchanged.
char16_t fold_case(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  // 0xF7 is the division sign, which has no upper case although it lies among the letters.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<char16_t>(c - 32);
  // The upper case of this letter lies outside Latin-1, so the fixed distance of 32 does not
  // apply.
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    // Latin Extended-A pairs: upper case even, lower case odd (with exceptions
    // around U+0138..U+0149 and U+0179..U+017E, where the pairs are shifted).
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : static_cast<char16_t>(c - 1);
    // Clearing the low bit reaches the upper case: 0x101 becomes 0x100. The three excluded units
    // have no partner next to them and stay as they are.
    if (c != 0x138 && c != 0x149 && c != 0x17F) return (c & 1) ? static_cast<char16_t>(c - 1) : c;
    return c;
  }
  // 0x3C2 is the final sigma; 32 below it there is no letter, so it stays and does not equal the
  // other sigmas.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 32);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 32);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 80);
  return c;
}

bool iequals(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold_case(a[i]) != fold_case(b[i])) return false;
  return true;
}

bool istarts_with(std::u16string_view text, std::u16string_view prefix) {
  // An empty prefix matches every text.
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

namespace {
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
}  // namespace

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  return true;
}

int compare_ascii_nocase(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    // Compared as unsigned, so that bytes from 0x80 up sort after ASCII whether or not char is
    // signed. Folding to upper case also puts '_' (0x5F) after the letters.
    auto x = static_cast<unsigned char>(ascii_upper(a[i]));
    auto y = static_cast<unsigned char>(ascii_upper(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  // With a common beginning the shorter text sorts first.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

size_t copy_truncated(char16_t* out, size_t capacity, std::u16string_view text) {
  if (capacity == 0) return 0;
  // One unit is kept for the terminator: with a capacity of 4, "abcdef" becomes "abc" and 3 is
  // returned.
  size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
  std::memcpy(out, text.data(), n * sizeof(char16_t));
  out[n] = 0;
  return n;
}

namespace {

// Collects output and silently drops what does not fit, always leaving one unit free for the
// terminator. The length counts stored units, not requested ones. The capacity must be at least 1.
struct Writer {
  char16_t* out;
  size_t capacity;
  size_t length = 0;
  void put(char16_t c) {
    if (length + 1 < capacity) out[length++] = c;
  }
};

// `pad` applies on the left side only; filling on the right uses spaces, since zeros behind a
// number would change its value.
void put_padded(Writer& w, const char16_t* text, size_t n, int width, bool left, char16_t pad) {
  size_t padding = width > 0 && static_cast<size_t>(width) > n ? static_cast<size_t>(width) - n : 0;
  if (!left)
    for (size_t i = 0; i < padding; ++i) w.put(pad);
  for (size_t i = 0; i < n; ++i) w.put(text[i]);
  if (left)
    for (size_t i = 0; i < padding; ++i) w.put(u' ');
}

}  // namespace

// Parses each conversion in the order flags, width, precision, length modifier, letter. Nothing
// checks the arguments against the format: a wrong type or a missing argument is undefined
// behaviour. The caller still has to call va_end.
size_t vformat_to(char16_t* out, size_t capacity, const char16_t* format, va_list args) {
  if (!out || capacity == 0) return 0;
  Writer w{out, capacity};
  if (!format) {
    out[0] = 0;
    return 0;
  }
  for (const char16_t* f = format; *f; ++f) {
    if (*f != u'%') {
      w.put(*f);
      continue;
    }
    ++f;
    bool left = false, zero = false;
    for (;; ++f) {
      if (*f == u'-') left = true;
      else if (*f == u'0') zero = true;
      else break;
    }
    int width = 0;
    while (*f >= u'0' && *f <= u'9') width = width * 10 + (*f++ - u'0');
    // -1 means that no precision was given; a "*" that supplies a negative int has the same
    // effect.
    int precision = -1;
    if (*f == u'.') {
      ++f;
      precision = 0;
      if (*f == u'*') {
        precision = va_arg(args, int);
        ++f;
      } else {
        while (*f >= u'0' && *f <= u'9') precision = precision * 10 + (*f++ - u'0');
      }
    }
    int longness = 0;  // -1 h, 1 l, 2 ll, 3 z
    if (*f == u'h') longness = -1, ++f;
    else if (*f == u'l') {
      longness = 1, ++f;
      if (*f == u'l') longness = 2, ++f;
    } else if (*f == u'z') longness = 3, ++f;
    char16_t conv = *f;
    // The format ended inside a conversion. Leaving here keeps the loop's ++f from stepping past
    // the terminator.
    if (!conv) break;
    char16_t buffer[72];
    size_t n = 0;
    switch (conv) {
      case u'%': w.put(u'%'); break;
      case u's':
        if (longness == 1) {
          const char16_t* s = va_arg(args, const char16_t*);
          if (!s) s = u"(null)";
          size_t len = 0;
          while (s[len] && (precision < 0 || len < static_cast<size_t>(precision))) ++len;
          put_padded(w, s, len, width, left, u' ');
        } else {
          const char* s = va_arg(args, const char*);
          if (!s) s = "(null)";
          size_t len = 0;
          while (s[len] && (precision < 0 || len < static_cast<size_t>(precision))) ++len;
          // The view takes in one byte beyond the limit, if there is one, because utf8_cut_length
          // looks at the first dropped byte to tell whether the cut splits a character.
          len = utf8_cut_length(std::string_view(s, len + (s[len] ? 1 : 0)), len);
          std::u16string converted(len + 1, u'\0');
          size_t units = utf8_to_utf16_lossy(std::string_view(s, len), converted.data(), converted.size());
          put_padded(w, converted.data(), units, width, left, u' ');
        }
        break;
      case u'c': {
        char16_t c = static_cast<char16_t>(va_arg(args, int));
        put_padded(w, &c, 1, width, left, u' ');
        break;
      }
      case u'd': case u'i': case u'u': case u'x': case u'X': {
        unsigned long long value;
        bool negative = false;
        if (conv == u'd' || conv == u'i') {
          long long v = longness == 2 ? va_arg(args, long long)
                        : longness == 1 ? va_arg(args, long)
                        : longness == 3 ? static_cast<long long>(va_arg(args, ptrdiff_t))
                                        : va_arg(args, int);
          negative = v < 0;
          // Negating in unsigned arithmetic also works for the smallest long long, whose positive
          // counterpart does not fit the signed type.
          value = negative ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        } else {
          value = longness == 2 ? va_arg(args, unsigned long long)
                  : longness == 1 ? va_arg(args, unsigned long)
                  : longness == 3 ? va_arg(args, size_t)
                                  : va_arg(args, unsigned int);
        }
        unsigned base = (conv == u'x' || conv == u'X') ? 16 : 10;
        const char* digits = conv == u'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        char16_t reversed[32];
        size_t count = 0;
        // Digits come out lowest first and are reversed below. The body runs at least once, so a
        // value of 0 prints "0".
        do {
          reversed[count++] = static_cast<char16_t>(digits[value % base]);
          value /= base;
        } while (value);
        if (negative) buffer[n++] = u'-';
        if (zero && !left && width > 0) {
          while (n + count < static_cast<size_t>(width)) buffer[n++] = u'0';
        }
        while (count) buffer[n++] = reversed[--count];
        put_padded(w, buffer, n, width, left, u' ');
        break;
      }
      case u'f': {
        double value = va_arg(args, double);
        char narrow[64];
        std::snprintf(narrow, sizeof narrow, "%.*f", precision < 0 ? 6 : precision, value);
        for (const char* p = narrow; *p && n < 63; ++p) buffer[n++] = static_cast<char16_t>(*p);
        put_padded(w, buffer, n, width, left, zero ? u'0' : u' ');
        break;
      }
      default:
        // An unknown letter is echoed behind its percent sign and takes no argument; flags, width
        // and precision are lost.
        w.put(u'%');
        w.put(conv);
        break;
    }
  }
  out[w.length] = 0;
  return w.length;
}

size_t format_to(char16_t* out, size_t capacity, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  size_t n = vformat_to(out, capacity, format, args);
  va_end(args);
  return n;
}

std::u16string format_u16(const char16_t* format, ...) {
  std::u16string result(1024, u'\0');
  for (;;) {
    // vformat_to uses up the argument list, so each attempt needs a fresh one.
    va_list args;
    va_start(args, format);
    size_t n = vformat_to(result.data(), result.size(), format, args);
    va_end(args);
    // A result that leaves at least one unit unused besides the terminator was not truncated. A
    // text of exactly 1023 units looks the same as a cut one, so it is formatted again with 4096.
    if (n + 1 < result.size()) {
      result.resize(n);
      return result;
    }
    result.resize(result.size() * 4);
  }
}

}  // namespace tarnwick
