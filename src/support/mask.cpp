#include "support/mask.h"

#include <string_view>

#include "support/text.h"

namespace tarnwick {

void mask_url_credentials(const char16_t* text, char16_t* out, size_t capacity) {
  if (!out || capacity == 0) return;
  std::u16string_view input(text ? text : u"");
  size_t scheme = input.find(u"://");
  size_t at = input.rfind(u'@');
  if (scheme == std::u16string_view::npos || at == std::u16string_view::npos || at < scheme + 3) {
    copy_truncated(out, capacity, input);
    return;
  }
  format_to(out, capacity, u"%.*ls***%ls", static_cast<int>(scheme + 3), input.data(), input.data() + at);
}

}  // namespace tarnwick
