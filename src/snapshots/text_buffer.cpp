/*
 * Implements the growing text buffer and the byte-count formatter. The append methods go through
 * reserve, which records the first failure in failed_ and makes later appends do nothing; take
 * then hands over the text or null. While data_ is set by a successful append, the text ends in a
 * NUL that length_ does not count.
 */
#include "snapshots/text_buffer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tarnwick {

// Makes room for `extra` bytes and the NUL by doubling from 4096: length 4090 plus 10 needs 4101,
// so the capacity becomes 8192.
bool TextBuffer::reserve(size_t extra) noexcept {
  if (failed_) return false;
  if (extra > SIZE_MAX - length_ - 1) {
    failed_ = true;
    return false;
  }
  size_t needed = length_ + extra + 1;
  if (needed <= capacity_) return true;
  size_t capacity = capacity_ == 0 ? 4096 : capacity_;
  while (capacity < needed) {
    if (capacity > SIZE_MAX / 2) {
      failed_ = true;
      return false;
    }
    capacity *= 2;
  }
  // A failed realloc leaves the old block valid, so data_ keeps it for take or the destructor to
  // free.
  char* grown = static_cast<char*>(std::realloc(data_, capacity));
  if (!grown) {
    failed_ = true;
    return false;
  }
  data_ = grown;
  capacity_ = capacity;
  return true;
}

// `bytes` must not point into this buffer, since reserve may move it.
void TextBuffer::append(std::string_view bytes) noexcept {
  if (!reserve(bytes.size())) return;
  if (!bytes.empty()) std::memcpy(data_ + length_, bytes.data(), bytes.size());
  length_ += bytes.size();
  data_[length_] = '\0';
}

void TextBuffer::append_sanitised(std::string_view bytes) noexcept {
  size_t start = length_;
  append(bytes);
  if (failed_) return;
  for (size_t i = start; i < length_; ++i) {
    // Unsigned, because UTF-8 bytes from 128 up could be negative as char and would be replaced
    // too.
    unsigned char c = static_cast<unsigned char>(data_[i]);
    if (c < 32 || c == 127) data_[i] = '?';
  }
}

void TextBuffer::append_format(const char* format, ...) noexcept {
  char work[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(work, sizeof work, format, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf returns the untruncated length, which can exceed what `work` holds.
  append(std::string_view(work, static_cast<size_t>(n) < sizeof work ? static_cast<size_t>(n) : sizeof work - 1));
}

UniqueText TextBuffer::take(size_t* length) noexcept {
  if (length) *length = 0;
  if (!data_) append({});  // an empty text is still a text
  if (failed_) {
    std::free(data_);
    data_ = nullptr;
    length_ = capacity_ = 0;
    return nullptr;
  }
  if (length) *length = length_;
  UniqueText text(data_);
  data_ = nullptr;
  length_ = capacity_ = 0;
  return text;
}

char* format_size(uint64_t bytes, char* out, size_t capacity) noexcept {
  if (!out || capacity == 0) return out;
  if (bytes < 1024) {
    std::snprintf(out, capacity, "%llu B", static_cast<unsigned long long>(bytes));
    return out;
  }
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  unsigned unit = 0;
  while (unit < 3 && bytes >= (uint64_t{1} << (10 * (unit + 2)))) ++unit;
  unsigned shift = 10 * (unit + 1);
  uint64_t whole = bytes >> shift;
  uint64_t rest = bytes & ((uint64_t{1} << shift) - 1);
  uint64_t scaled = rest * 1000;  // below 2^50: no overflow
  uint64_t thousandths = scaled >> shift;
  uint64_t remainder = scaled & ((uint64_t{1} << shift) - 1);
  uint64_t half = uint64_t{1} << (shift - 1);
  // 1088 bytes leave 64 * 1000 = 64000, which is 62 thousandths and exactly half; 62 is even, so
  // the result is "1.062 KiB".
  if (remainder > half || (remainder == half && (thousandths & 1))) ++thousandths;
  // Rounding can carry: 2097151 bytes become "2.000 MiB". The unit stays, so one byte below 1 GiB
  // gives "1024.000 MiB".
  if (thousandths == 1000) {
    ++whole;
    thousandths = 0;
  }
  std::snprintf(out, capacity, "%llu.%03u %s", static_cast<unsigned long long>(whole),
                static_cast<unsigned>(thousandths), kUnits[unit]);
  return out;
}

}  // namespace tarnwick
