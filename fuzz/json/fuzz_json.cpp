// Parses arbitrary bytes, then walks the whole tree and reads every accessor,
// checking the invariants callers rely on.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/json_reader.h"

namespace {

using tarnwick::JsonKind;
using tarnwick::JsonValue;

void check(bool condition) {
  if (!condition) std::abort();
}

void walk(const JsonValue* value, int depth) {
  check(depth <= 64);
  check(static_cast<uint32_t>(value->kind) <= 6);
  const char* string = tarnwick::json_string(value);
  check((string != nullptr) == (value->kind == JsonKind::string));
  bool has_text = value->kind == JsonKind::string || value->kind == JsonKind::number;
  check((value->text != nullptr) == has_text);
  if (has_text) (void)std::strlen(value->text);

  uint64_t number = 0;
  if (tarnwick::json_uint64(value, &number)) {
    check(value->kind == JsonKind::number);
    for (const char* c = value->text; *c != '\0'; ++c) check(*c >= '0' && *c <= '9');
    check(std::strlen(value->text) <= 20);
  }

  bool container = value->kind == JsonKind::array || value->kind == JsonKind::object;
  check(container || value->first_child == nullptr);
  for (const JsonValue* child = value->first_child; child != nullptr; child = child->next_sibling) {
    if (value->kind == JsonKind::object) {
      check(child->name != nullptr);
      // The first member of that name comes first in document order.
      const JsonValue* found = tarnwick::json_member(value, child->name);
      check(found != nullptr && std::strcmp(found->name, child->name) == 0);
    } else {
      check(child->name == nullptr);
    }
    walk(child, depth + 1);
  }
  check(tarnwick::json_member(value, "") == nullptr || value->kind == JsonKind::object);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarnwick::JsonDocumentPtr document = tarnwick::json_parse_owned(reinterpret_cast<const char*>(data), size);
  const JsonValue* root = tarnwick::json_root(document.get());
  check((root == nullptr) == (document == nullptr));
  if (root != nullptr) {
    check(root->name == nullptr && root->next_sibling == nullptr);
    walk(root, 0);
  }
  return 0;
}
