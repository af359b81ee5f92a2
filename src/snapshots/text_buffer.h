// TextBuffer: a growing UTF-8 text that records a failed allocation instead of
// throwing, so a long build can append freely and check once at the end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace tarnwick {

struct FreeDeleter {
  void operator()(char* p) const noexcept { std::free(p); }
};
// A text allocated with malloc, NUL-terminated, owned by the caller.
using UniqueText = std::unique_ptr<char, FreeDeleter>;

class TextBuffer {
 public:
  TextBuffer() noexcept = default;
  ~TextBuffer() { std::free(data_); }
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  void append(std::string_view bytes) noexcept;
  void append_byte(char byte) noexcept { append(std::string_view(&byte, 1)); }
  // Bytes below 32 and 127 become '?': for text taken from restic's output.
  void append_sanitised(std::string_view bytes) noexcept;
  // printf-style, at most 1023 bytes per call.
  void append_format(const char* format, ...) noexcept
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;

  const char* data() const noexcept { return data_ ? data_ : ""; }
  size_t length() const noexcept { return length_; }
  size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] bool failed() const noexcept { return failed_; }
  // Hands the text to the caller; none when an append failed (the text is dropped).
  UniqueText take(size_t* length) noexcept;

 private:
  [[nodiscard]] bool reserve(size_t extra) noexcept;

  char* data_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;
  bool failed_ = false;
};

// A byte count as "%llu B" below 1024, else "%llu.%03u %s" with KiB, MiB, GiB
// or TiB, the thousandths rounded half to even. Cut to `capacity`; returns `out`.
char* format_size(uint64_t bytes, char* out, size_t capacity) noexcept;
inline constexpr size_t kSizeTextCapacity = 32;

}  // namespace tarnwick
