#include "support/mask.h"

#include <cstdint>
#include <cstring>

#include "support/text.h"

namespace tarnwick {
namespace {

// Where the user information starts and where its "@" is; false when there is none.
[[nodiscard]] bool find_user_info(std::u16string_view location, size_t& start, size_t& at) noexcept {
  size_t scheme = location.find(u"://");
  at = location.rfind(u'@');
  if (scheme == std::u16string_view::npos || at == std::u16string_view::npos || at < scheme + 3) return false;
  start = scheme + 3;
  return true;
}

constexpr int kEnd = -1;
// restic's JSON messages quote Go's url errors, which quote the location
// again: up to two layers of backslash escapes stand around it.
constexpr int kMaxDepth = 2;

int hex_digit(int c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the bytes a stretch of text stands for, undoing `depth` layers of
// backslash escapes (JSON's and Go's quoting) and, when asked, percent escapes.
class EscapedReader {
 public:
  EscapedReader(std::string_view text, size_t position, int depth, bool percent) noexcept
      : text_(text), position_(position), depth_(depth), percent_(percent) {}

  // The next byte; kEnd at the end of the text or at an escape that stands for nothing.
  int next() noexcept {
    int b = unescaped(depth_);
    if (!percent_ || b != '%') return b;
    EscapedReader ahead = *this;
    int high = hex_digit(ahead.unescaped(depth_));
    int low = hex_digit(ahead.unescaped(depth_));
    if (high < 0 || low < 0) return b;
    *this = ahead;
    return high * 16 + low;
  }
  // The next byte with percent escapes kept: "%40" is data, never the "@" that ends user information.
  int next_plain() noexcept { return unescaped(depth_); }
  // True when no byte of an escaped character is still waiting, so position() is where the next one starts.
  [[nodiscard]] bool between_characters() const noexcept {
    for (const Pending& p : pending_)
      if (p.next < p.count) return false;
    return true;
  }
  size_t position() const noexcept { return position_; }

 private:
  struct Pending {
    unsigned char bytes[4];
    uint8_t count, next;
  };

  int64_t hex_number(int depth, int digits) noexcept {
    int64_t value = 0;
    for (int i = 0; i < digits; ++i) {
      int digit = hex_digit(unescaped(depth));
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  int utf8(Pending& p, int64_t c) noexcept {
    if (c < 0x80) {
      p.bytes[0] = static_cast<unsigned char>(c), p.count = 1;
    } else if (c < 0x800) {
      p.bytes[0] = static_cast<unsigned char>(0xC0 | (c >> 6)), p.count = 2;
    } else if (c < 0x10000) {
      p.bytes[0] = static_cast<unsigned char>(0xE0 | (c >> 12)), p.count = 3;
    } else {
      p.bytes[0] = static_cast<unsigned char>(0xF0 | (c >> 18)), p.count = 4;
    }
    for (int i = 1; i < p.count; ++i)
      p.bytes[i] = static_cast<unsigned char>(0x80 | ((c >> (6 * (p.count - 1 - i))) & 0x3F));
    p.next = 1;
    return p.bytes[0];
  }

  int unescaped(int depth) noexcept {
    if (depth == 0) return position_ < text_.size() ? static_cast<unsigned char>(text_[position_++]) : kEnd;
    Pending& p = pending_[depth - 1];
    if (p.next < p.count) return p.bytes[p.next++];
    int b = unescaped(depth - 1);
    if (b != '\\') return b;
    int c = unescaped(depth - 1);
    switch (c) {
      case '"': case '\\': case '/': case '\'': return c;
      case 'n': return '\n';
      case 'r': return '\r';
      case 't': return '\t';
      case 'b': return '\b';
      case 'f': return '\f';
      case 'a': return '\a';
      case 'v': return '\v';
      case 'x': {  // Go's quoting: one byte
        int64_t value = hex_number(depth - 1, 2);
        return value < 0 ? kEnd : static_cast<int>(value);
      }
      case 'u': case 'U': {
        int64_t code = hex_number(depth - 1, c == 'u' ? 4 : 8);
        if (code >= 0xD800 && code <= 0xDBFF) {  // JSON's pair for a character beyond U+FFFF
          if (unescaped(depth - 1) != '\\' || unescaped(depth - 1) != 'u') return kEnd;
          int64_t low = hex_number(depth - 1, 4);
          if (low < 0xDC00 || low > 0xDFFF) return kEnd;
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        } else if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF) || code > 0x10FFFF) {
          return kEnd;
        }
        return utf8(p, code);
      }
      default: return kEnd;
    }
  }

  std::string_view text_;
  size_t position_;
  int depth_;
  bool percent_;
  Pending pending_[kMaxDepth] = {};
};

// Reads `expected` (its own percent escapes undone) from the reader, ending between two characters.
[[nodiscard]] bool read_part(EscapedReader& reader, std::string_view expected) noexcept {
  EscapedReader want(expected, 0, 0, true);
  for (int c = want.next(); c != kEnd; c = want.next())
    if (reader.next() != c) return false;
  return reader.between_characters();
}

// True when an "@" follows; `end` is where it starts.
[[nodiscard]] bool at_follows(EscapedReader reader, size_t& end) noexcept {
  end = reader.position();
  return reader.next_plain() == '@';
}

struct UserInfo {
  std::string_view user;
  std::string_view password;
  bool has_password;
  std::string_view before_hash;  // Go cuts a URL at "#": its errors quote only this much
};

// Whether the user information stands at `start` of the text in one of its forms; `end` behind it.
[[nodiscard]] bool user_info_at(std::string_view text, size_t start, const UserInfo& info, size_t& end) noexcept {
  for (int depth = 0; depth <= kMaxDepth; ++depth) {
    for (bool percent : {true, false}) {
      EscapedReader reader(text, start, depth, percent);
      if (!read_part(reader, info.user)) continue;
      if (!info.has_password) {
        if (at_follows(reader, end)) return true;
        continue;
      }
      if (reader.next_plain() != ':') continue;
      EscapedReader hidden = reader;  // Go's "user:***", the password already hidden
      if (read_part(reader, info.password) && at_follows(reader, end)) return true;
      if (read_part(hidden, "***") && at_follows(hidden, end)) return true;
    }
  }
  if (info.before_hash.empty()) return false;
  for (int depth = 0; depth <= kMaxDepth; ++depth) {
    for (bool percent : {true, false}) {
      EscapedReader reader(text, start, depth, percent);
      if (!read_part(reader, info.before_hash)) continue;
      end = reader.position();
      return true;
    }
  }
  return false;
}

// rclone's connection strings carry a back-end's settings, keys and tokens
// among them: "rclone::s3,secret_access_key=KEY:bucket" or
// "rclone:remote,token=T:path". Every value becomes "***", the names stay. A
// value may be quoted with " or ' (the quote doubled inside) to hold , or :.
std::u16string mask_rclone_parameters(std::u16string_view location) {
  constexpr std::u16string_view kPrefix = u"rclone:";
  if (!location.starts_with(kPrefix)) return std::u16string(location);
  const size_t size = location.size();
  size_t i = kPrefix.size() + (location.substr(kPrefix.size()).starts_with(u':') ? 1 : 0);
  size_t name_end = location.find_first_of(u",:", i);
  if (name_end == std::u16string_view::npos || location[name_end] != u',') return std::u16string(location);
  std::u16string out(location.substr(0, name_end));
  i = name_end;
  while (i < size && location[i] == u',') {
    size_t key_end = location.find_first_of(u"=,:", i + 1);
    if (key_end == std::u16string_view::npos) key_end = size;
    out.append(location.substr(i, key_end - i));
    i = key_end;
    if (i == size || location[i] != u'=') continue;
    ++i;
    if (i < size && (location[i] == u'"' || location[i] == u'\'')) {
      const char16_t quote = location[i++];
      for (; i < size; ++i) {
        if (location[i] != quote) continue;
        if (i + 1 < size && location[i + 1] == quote) {
          ++i;
          continue;
        }
        ++i;
        break;
      }
    } else {
      while (i < size && location[i] != u',' && location[i] != u':') ++i;
    }
    out += u"=***";
  }
  out.append(location.substr(i));
  return out;
}

// Go's URL parser quotes part of a broken location in its error: the text
// after a password's colon read as a port, or a "%" with the two bytes after it.
constexpr std::string_view kHiddenEmptyUser = ":***@";
constexpr std::string_view kGoQuotedParts[] = {"invalid port ", "invalid URL escape "};

// A Go-quoted string at `start`, under up to kMaxDepth more layers of
// escapes: [content, end) is its content in the text (to the end of the line
// when it is not closed).
[[nodiscard]] bool go_quoted_at(std::string_view text, size_t start, size_t& content, size_t& end) noexcept {
  for (int depth = 0; depth <= kMaxDepth; ++depth) {
    EscapedReader reader(text, start, depth, false);
    if (reader.next_plain() != '"') continue;
    content = end = reader.position();
    for (;;) {
      end = reader.position();
      int b = reader.next_plain();
      if (b == '"' || b == '\n' || b == kEnd) return true;
      if (b == '\\' && reader.next_plain() == kEnd) return true;  // Go's own escape: one more byte
    }
  }
  return false;
}

// Where a quoted part of Go's URL errors starts at `read`: its content is [content, end).
[[nodiscard]] bool go_url_error_at(std::string_view text, size_t read, size_t& content, size_t& end) noexcept {
  for (std::string_view phrase : kGoQuotedParts)
    if (text.substr(read).starts_with(phrase) && go_quoted_at(text, read + phrase.size(), content, end) &&
        end > content)
      return true;
  return false;
}

}  // namespace

std::u16string_view url_user_info(std::u16string_view location) noexcept {
  size_t start = 0, at = 0;
  if (!find_user_info(location, start, at)) return {};
  return location.substr(start, at - start);
}

void mask_url_credentials(const char16_t* text, char16_t* out, size_t capacity) {
  if (!out || capacity == 0) return;
  std::u16string_view input(text ? text : u"");
  size_t start = 0, at = 0;
  std::u16string masked = find_user_info(input, start, at)
                              ? std::u16string(input.substr(0, start)) + u"***" + std::u16string(input.substr(at))
                              : std::u16string(input);
  copy_truncated(out, capacity, mask_rclone_parameters(masked));
}

size_t mask_rclone_values(char* text, size_t length) noexcept {
  if (!text) return length;
  constexpr std::string_view kPrefix = "rclone:";
  const std::string_view input(text, length);  // read only at or after `read`, which `write` never passes
  size_t read = 0, write = 0;
  auto keep = [&](size_t n) {
    std::memmove(text + write, text + read, n);
    write += n;
    read += n;
  };
  auto at = [&](std::string_view part) { return input.substr(read).starts_with(part); };
  while (read < length) {
    const size_t found = input.find(kPrefix, read);
    if (found == std::string_view::npos) {
      keep(length - read);
      break;
    }
    keep(found + kPrefix.size() - read);
    if (at(":")) keep(1);
    while (read < length && !std::strchr(",:\"\\\n ", text[read])) keep(1);  // the remote's name
    while (at(",")) {
      keep(1);
      while (read < length && !std::strchr("=,:\"\\\n ", text[read])) keep(1);  // a setting's name
      if (!at("=")) continue;
      keep(1);
      // The value: quoted (as written, or inside restic's JSON), a doubled quote standing for one; or plain.
      const std::string_view quote = at("\\\"") ? "\\\"" : at("\"") ? "\"" : at("'") ? "'" : "";
      size_t end = read;
      if (!quote.empty()) {
        for (end += quote.size(); end < length; ++end) {
          if (!input.substr(end).starts_with(quote)) continue;
          end += quote.size();
          if (!input.substr(end).starts_with(quote)) break;
        }
      } else {
        while (end < length && !std::strchr(",:\"\n", text[end])) end += text[end] == '\\' && end + 1 < length ? 2 : 1;
      }
      end = end < length ? end : length;
      const size_t stars = end - read < 3 ? end - read : 3;
      std::memset(text + write, '*', stars);
      write += stars;
      read = end;
    }
  }
  return write;
}

size_t mask_user_info(char* text, size_t length, std::string_view user_info) noexcept {
  length = mask_rclone_values(text, length);
  if (user_info.empty() || !text) return length;
  // Go splits user information at its first colon.
  const size_t colon = user_info.find(':');
  const size_t hash = user_info.find('#');
  const UserInfo info{user_info.substr(0, colon),
                      colon == std::string_view::npos ? std::string_view() : user_info.substr(colon + 1),
                      colon != std::string_view::npos,
                      hash == std::string_view::npos ? std::string_view() : user_info.substr(0, hash)};
  const std::string_view input(text, length);  // read only at or after `read`, which `write` never passes
  size_t read = 0, write = 0;
  char before_last = 0, last = 0;  // the two bytes of the input before `read`
  while (read < length) {
    size_t end = 0, content = 0;
    if (go_url_error_at(input, read, content, end)) {
      std::memmove(text + write, input.data() + read, content - read);
      write += content - read;
      const size_t stars = end - content < 3 ? end - content : 3;
      std::memset(text + write, '*', stars);
      write += stars;
      read = end;
      before_last = last = '*';
      continue;
    }
    if (before_last == '/' && last == '/' && input.substr(read).starts_with(kHiddenEmptyUser)) {
      // restic hides an empty password before a host that Go read out of user information ("/" in it)
      std::memmove(text + write, input.data() + read, kHiddenEmptyUser.size());
      write += kHiddenEmptyUser.size();
      read += kHiddenEmptyUser.size();
      continue;  // still right behind "//"
    }
    if (before_last == '/' && last == '/' && user_info_at(input, read, info, end)) {
      const size_t stars = end - read < 3 ? end - read : 3;
      std::memset(text + write, '*', stars);
      write += stars;
      read = end;
      before_last = last = '*';
      continue;
    }
    before_last = last;
    last = input[read];
    text[write++] = text[read++];
  }
  return write;
}

void mask_user_info(std::string& text, std::string_view user_info) noexcept {
  text.resize(mask_user_info(text.data(), text.size(), user_info));
}

}  // namespace tarnwick
