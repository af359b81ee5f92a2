// Masks the user information of a location in arbitrary text: the first byte
// gives the length of the user information, the bytes after it follow, then
// the text. The text never grows, and the user information as configured,
// standing between "//" and "@", never survives.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/mask.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t info_length = data[0] % 64 < size - 1 ? data[0] % 64 : size - 1;
  const std::string_view user_info(reinterpret_cast<const char*>(data + 1), info_length);
  std::string text(reinterpret_cast<const char*>(data + 1 + info_length), size - 1 - info_length);
  const size_t before = text.size();
  tarnwick::mask_user_info(text, user_info);
  check(text.size() <= before);
  // A "/", "@" or "*" inside could join the masked text with what follows into a new occurrence.
  if (!user_info.empty() && user_info.find_first_of("/@*") == std::string_view::npos)
    check(text.find("//" + std::string(user_info) + "@") == std::string::npos);
  return 0;
}
