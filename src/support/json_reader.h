// JsonReader: a strict RFC 8259 reader whose values live in one arena per
// document. Numbers are kept as text; callers decide how to read them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarnwick {

enum class JsonKind : uint32_t { null = 0, false_value = 1, true_value = 2, number = 3, string = 4, array = 5, object = 6 };

struct JsonValue {
  JsonKind kind;
  const char* name;          // member name (UTF-8) inside an object, else null
  const char* text;          // decoded string content or the number as written, else null
  JsonValue* first_child;    // arrays and objects: first element or member
  JsonValue* next_sibling;   // next element or member of the same container
};

struct JsonDocument;

// Parses `length` bytes (no terminator needed). Null on any syntax error, on
// memory exhaustion or when anything but white space follows the first value.
[[nodiscard]] JsonDocument* json_parse(const char* bytes, size_t length) noexcept;
[[nodiscard]] const JsonValue* json_root(const JsonDocument* document) noexcept;
// First member named `name` (byte for byte) of an object, else null.
[[nodiscard]] const JsonValue* json_member(const JsonValue* value, const char* name) noexcept;
// The text of a string value; null for any other kind.
[[nodiscard]] const char* json_string(const JsonValue* value) noexcept;
// True for a number of decimal digits only that fits in 64 bits.
[[nodiscard]] bool json_uint64(const JsonValue* value, uint64_t* out) noexcept;
void json_free(JsonDocument* document) noexcept;

struct JsonDocumentDeleter {
  void operator()(JsonDocument* document) const noexcept { json_free(document); }
};
using JsonDocumentPtr = std::unique_ptr<JsonDocument, JsonDocumentDeleter>;

inline JsonDocumentPtr json_parse_owned(const char* bytes, size_t length) noexcept {
  return JsonDocumentPtr(json_parse(bytes, length));
}

}  // namespace tarnwick
