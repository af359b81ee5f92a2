#include "support/json_reader.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "support/json_arena.h"

#if defined(__SANITIZE_ADDRESS__)
#define TARNWICK_JSON_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNWICK_JSON_ASAN 1
#endif
#endif
#ifdef TARNWICK_JSON_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace tarnwick {

struct JsonDocument {
  JsonArena arena;
  JsonValue* root;
};

namespace {

// Spare blocks of kJsonArenaBlockSize, kept for the next document. A block
// mapped afresh costs a page fault for every 4 KiB the parse touches, which
// costs more than the parse itself. Fixed slots instead of a list: taking
// and returning need no lock, and the slots need no destructor, so nothing
// runs after the library is unloaded. 32 blocks (2 MiB) hold the tree of a
// 1,000-snapshot list.
constexpr size_t kSpareBlocks = 32;
std::atomic<JsonArenaBlock*> spare_blocks[kSpareBlocks];
std::atomic<bool> spare_blocks_closed{false};

// Under AddressSanitizer a kept block is poisoned, so a value read after its
// document was freed is still reported.
void poison(JsonArenaBlock* block, bool poisoned) {
#ifdef TARNWICK_JSON_ASAN
  void* content = reinterpret_cast<char*>(block) + kJsonArenaHeaderSize;
  if (poisoned) {
    ASAN_POISON_MEMORY_REGION(content, kJsonArenaBlockSize);
  } else {
    ASAN_UNPOISON_MEMORY_REGION(content, kJsonArenaBlockSize);
  }
#else
  (void)block;
  (void)poisoned;
#endif
}

JsonArenaBlock* take_spare_block() noexcept {
  for (std::atomic<JsonArenaBlock*>& slot : spare_blocks) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    if (JsonArenaBlock* block = slot.exchange(nullptr, std::memory_order_acquire)) {
      poison(block, false);
      return block;
    }
  }
  return nullptr;
}

[[nodiscard]] bool keep_spare_block(JsonArenaBlock* block) noexcept {
  if (spare_blocks_closed.load(std::memory_order_relaxed)) return false;
  poison(block, true);
  for (std::atomic<JsonArenaBlock*>& slot : spare_blocks) {
    JsonArenaBlock* empty = nullptr;
    if (slot.load(std::memory_order_relaxed) == nullptr &&
        slot.compare_exchange_strong(empty, block, std::memory_order_release, std::memory_order_relaxed)) {
      return true;
    }
  }
  poison(block, false);
  return false;
}

// Frees the spare blocks when the program ends or the library is unloaded.
struct SpareBlocksRelease {
  ~SpareBlocksRelease() {
    spare_blocks_closed.store(true);
    while (JsonArenaBlock* block = take_spare_block()) std::free(block);
  }
} spare_blocks_release;

}  // namespace

void* json_arena_allocate_block(JsonArena* arena, size_t rounded) noexcept {
  size_t capacity = rounded <= kJsonArenaBlockSize ? kJsonArenaBlockSize : rounded;
  if (capacity > SIZE_MAX - kJsonArenaHeaderSize) return nullptr;
  void* memory = capacity == kJsonArenaBlockSize ? take_spare_block() : nullptr;
  if (memory == nullptr) memory = std::malloc(kJsonArenaHeaderSize + capacity);
  if (memory == nullptr) return nullptr;
  auto* block = new (memory) JsonArenaBlock{arena->newest, rounded, capacity};
  arena->newest = block;
  return static_cast<char*>(memory) + kJsonArenaHeaderSize;
}

void json_arena_release(JsonArena* arena) noexcept {
  JsonArenaBlock* block = arena->newest;
  while (block != nullptr) {
    JsonArenaBlock* previous = block->previous;
    if (block->capacity != kJsonArenaBlockSize || !keep_spare_block(block)) std::free(block);
    block = previous;
  }
  arena->newest = nullptr;
}

namespace {

constexpr int kMaxDepth = 64;

[[nodiscard]] inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
[[nodiscard]] inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits at `s`, all before `limit`.
[[nodiscard]] bool read_hex4(const char* s, const char* limit, uint32_t* out) {
  if (limit - s < 4) return false;
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    int digit = hex_value(s[i]);
    if (digit < 0) return false;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  *out = value;
  return true;
}

char* put_utf8(char* out, uint32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | cp >> 6);
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | cp >> 12);
    *out++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | cp >> 18);
    *out++ = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// True when one of the 8 bytes is a double quote, a backslash or below 0x20:
// plain string content is skipped a word at a time.
[[nodiscard]] inline bool has_special_byte(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  uint64_t quote = word ^ (kOnes * '"');
  uint64_t backslash = word ^ (kOnes * '\\');
  return (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((word - kOnes * 0x20) & ~word)) &
         kHigh;
}

class Parser {
 public:
  Parser(const char* bytes, size_t length, JsonArena* arena) : p_(bytes), end_(bytes + length), arena_(arena) {}

  JsonValue* value() {
    skip_space();
    if (p_ == end_) return nullptr;
    switch (*p_) {
      case '[':
        return container(JsonKind::array, ']');
      case '{':
        return container(JsonKind::object, '}');
      case '"': {
        // The value and its text share one request.
        char* text = string(sizeof(JsonValue));
        if (text == nullptr) return nullptr;
        return new (text - sizeof(JsonValue)) JsonValue{JsonKind::string, nullptr, text, nullptr, nullptr};
      }
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return number();
      default:
        return literal();
    }
  }

  [[nodiscard]] bool only_space_left() {
    skip_space();
    return p_ == end_;
  }

 private:
  void skip_space() {
    while (p_ != end_ && is_space(*p_)) ++p_;
  }

  void* allocate(size_t size) { return json_arena_allocate(arena_, size); }

  JsonValue* new_value(JsonKind kind) {
    void* memory = allocate(sizeof(JsonValue));
    if (memory == nullptr) return nullptr;
    return new (memory) JsonValue{kind, nullptr, nullptr, nullptr, nullptr};
  }

  JsonValue* container(JsonKind kind, char close) {
    if (depth_ >= kMaxDepth) return nullptr;
    JsonValue* self = new_value(kind);
    if (self == nullptr) return nullptr;
    ++p_;
    ++depth_;
    skip_space();
    if (p_ == end_) return nullptr;
    if (*p_ == close) {
      ++p_;
      --depth_;
      return self;
    }
    JsonValue** link = &self->first_child;
    for (;;) {
      const char* name = nullptr;
      if (kind == JsonKind::object) {
        if (*p_ != '"') return nullptr;
        name = member_name();
        if (name == nullptr) return nullptr;
        skip_space();
        if (p_ == end_ || *p_ != ':') return nullptr;
        ++p_;
      }
      JsonValue* item = value();
      if (item == nullptr) return nullptr;
      item->name = name;
      *link = item;
      link = &item->next_sibling;
      skip_space();
      if (p_ == end_) return nullptr;
      char next = *p_++;
      if (next == close) break;
      if (next != ',') return nullptr;
      skip_space();
      if (p_ == end_) return nullptr;
    }
    --depth_;
    return self;
  }

  JsonValue* number() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return nullptr;
    if (*p_ == '0') {
      ++p_;
    } else if (is_digit(*p_)) {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    } else {
      return nullptr;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return nullptr;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return nullptr;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    size_t length = static_cast<size_t>(p_ - start);
    void* memory = allocate(sizeof(JsonValue) + length + 1);
    if (memory == nullptr) return nullptr;
    char* text = static_cast<char*>(memory) + sizeof(JsonValue);
    std::memcpy(text, start, length);
    text[length] = '\0';
    return new (memory) JsonValue{JsonKind::number, nullptr, text, nullptr, nullptr};
  }

  // The bytes behind a literal are left for the container or the end check.
  JsonValue* literal() {
    size_t left = static_cast<size_t>(end_ - p_);
    if (left >= 4 && std::memcmp(p_, "true", 4) == 0) {
      p_ += 4;
      return new_value(JsonKind::true_value);
    }
    if (left >= 5 && std::memcmp(p_, "false", 5) == 0) {
      p_ += 5;
      return new_value(JsonKind::false_value);
    }
    if (left >= 4 && std::memcmp(p_, "null", 4) == 0) {
      p_ += 4;
      return new_value(JsonKind::null);
    }
    return nullptr;
  }

  // The first double quote, backslash or control byte at or after `s`, or
  // the end of input.
  const char* skip_plain(const char* s) const {
    while (end_ - s >= 8) {
      uint64_t word;
      std::memcpy(&word, s, 8);
      if (has_special_byte(word)) break;
      s += 8;
    }
    while (s != end_ && *s != '"' && *s != '\\' && static_cast<unsigned char>(*s) >= 0x20) ++s;
    return s;
  }

  // Member names repeat (every snapshot has its "time", "tree", "paths"...):
  // a name without escapes that was read recently is shared, not copied
  // again, which keeps large documents a good deal smaller.
  const char* member_name() {
    const char* begin = p_ + 1;
    const char* stop = skip_plain(begin);
    if (stop == end_ || *stop != '"') return string(0);
    size_t length = static_cast<size_t>(stop - begin);
    uint32_t hash = 2166136261u;  // FNV-1a
    for (size_t i = 0; i < length; ++i) hash = (hash ^ static_cast<unsigned char>(begin[i])) * 16777619u;
    SharedName& slot = names_[hash % kSharedNames];
    if (slot.text == nullptr || slot.length != length || std::memcmp(slot.text, begin, length) != 0) {
      char* text = static_cast<char*>(allocate(length + 1));
      if (text == nullptr) return nullptr;
      std::memcpy(text, begin, length);
      text[length] = '\0';
      slot = {text, length};
    }
    p_ = stop + 1;
    return slot.text;
  }

  // `p_` is at the opening quote. Returns the decoded, NUL-terminated text in
  // the arena, `head` bytes into its request (room for the value that holds
  // it), and leaves `p_` behind the closing quote; null on any fault.
  char* string(size_t head) {
    const char* begin = ++p_;
    const char* scan = skip_plain(begin);
    if (scan == end_ || static_cast<unsigned char>(*scan) < 0x20) return nullptr;
    if (*scan == '"') {
      size_t length = static_cast<size_t>(scan - begin);
      char* memory = static_cast<char*>(allocate(head + length + 1));
      if (memory == nullptr) return nullptr;
      char* text = memory + head;
      std::memcpy(text, begin, length);
      text[length] = '\0';
      p_ = scan + 1;
      return text;
    }
    // An escape: find the closing quote first, stepping over escaped bytes,
    // so the output can be sized from the raw content (never longer).
    const char* close = scan;
    while (close != end_ && *close != '"') {
      if (*close == '\\' && ++close == end_) return nullptr;
      ++close;
    }
    if (close == end_) return nullptr;
    char* memory = static_cast<char*>(allocate(head + static_cast<size_t>(close - begin) + 1));
    if (memory == nullptr) return nullptr;
    char* text = memory + head;
    std::memcpy(text, begin, static_cast<size_t>(scan - begin));
    char* out = text + (scan - begin);
    const char* s = scan;
    while (s != close) {
      char c = *s++;
      if (c != '\\') {
        if (static_cast<unsigned char>(c) < 0x20) return nullptr;
        *out++ = c;
        continue;
      }
      switch (*s++) {  // the first pass guarantees a byte before `close`
        case '"': *out++ = '"'; break;
        case '\\': *out++ = '\\'; break;
        case '/': *out++ = '/'; break;
        case 'b': *out++ = '\b'; break;
        case 'f': *out++ = '\f'; break;
        case 'n': *out++ = '\n'; break;
        case 'r': *out++ = '\r'; break;
        case 't': *out++ = '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!read_hex4(s, close, &cp) || cp == 0) return nullptr;
          s += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            // Anything but a low surrogate escape is left to be read again.
            if (close - s >= 6 && s[0] == '\\' && s[1] == 'u' && read_hex4(s + 2, close, &low) && low >= 0xDC00 &&
                low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              s += 6;
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          out = put_utf8(out, cp);
          break;
        }
        default:
          return nullptr;
      }
    }
    *out = '\0';
    p_ = close + 1;
    return text;
  }

  struct SharedName {
    const char* text;
    size_t length;
  };
  static constexpr size_t kSharedNames = 128;

  const char* p_;
  const char* const end_;
  SharedName names_[kSharedNames] = {};
  JsonArena* const arena_;
  int depth_ = 0;
};

}  // namespace

JsonDocument* json_parse(const char* bytes, size_t length) noexcept {
  if (bytes == nullptr || length == 0) return nullptr;
  JsonArena arena;
  Parser parser(bytes, length, &arena);
  JsonValue* root = parser.value();
  void* memory = nullptr;
  if (root != nullptr && parser.only_space_left()) memory = json_arena_allocate(&arena, sizeof(JsonDocument));
  if (memory == nullptr) {
    json_arena_release(&arena);
    return nullptr;
  }
  // The document lives in its own arena; copy the arena after that allocation.
  return new (memory) JsonDocument{arena, root};
}

const JsonValue* json_root(const JsonDocument* document) noexcept { return document != nullptr ? document->root : nullptr; }

const JsonValue* json_member(const JsonValue* value, const char* name) noexcept {
  if (value == nullptr || value->kind != JsonKind::object || name == nullptr) return nullptr;
  for (const JsonValue* member = value->first_child; member != nullptr; member = member->next_sibling) {
    if (std::strcmp(member->name, name) == 0) return member;
  }
  return nullptr;
}

const char* json_string(const JsonValue* value) noexcept {
  return value != nullptr && value->kind == JsonKind::string ? value->text : nullptr;
}

bool json_uint64(const JsonValue* value, uint64_t* out) noexcept {
  if (value == nullptr || value->kind != JsonKind::number || out == nullptr) return false;
  const char* text = value->text;
  if (*text == '\0') return false;
  uint64_t result = 0;
  for (; *text != '\0'; ++text) {
    if (!is_digit(*text)) return false;
    auto digit = static_cast<uint64_t>(*text - '0');
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *out = result;
  return true;
}

void json_free(JsonDocument* document) noexcept {
  if (document == nullptr) return;
  JsonArena arena = document->arena;  // the document itself lives in a block
  json_arena_release(&arena);
}

}  // namespace tarnwick
