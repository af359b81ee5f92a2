#include "support/mask.h"

#include "support/text.h"

namespace tarnwick {
namespace {

// Where the user information starts and where its "@" is; false when there is none.
bool find_user_info(std::u16string_view location, size_t& start, size_t& at) noexcept {
  size_t scheme = location.find(u"://");
  at = location.rfind(u'@');
  if (scheme == std::u16string_view::npos || at == std::u16string_view::npos || at < scheme + 3) return false;
  start = scheme + 3;
  return true;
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
  if (!find_user_info(input, start, at)) {
    copy_truncated(out, capacity, input);
    return;
  }
  format_to(out, capacity, u"%.*ls***%ls", static_cast<int>(start), input.data(), input.data() + at);
}

size_t mask_user_info(char* text, size_t length, std::string_view user_info) noexcept {
  if (user_info.empty() || !text) return length;
  constexpr std::string_view kMask = "***";
  const size_t replacement = user_info.size() < kMask.size() ? user_info.size() : kMask.size();
  size_t read = 0, write = 0;
  while (read < length) {
    if (length - read >= user_info.size() && std::string_view(text + read, user_info.size()) == user_info) {
      for (size_t i = 0; i < replacement; ++i) text[write++] = '*';
      read += user_info.size();
    } else {
      text[write++] = text[read++];
    }
  }
  return write;
}

void mask_user_info(std::string& text, std::string_view user_info) noexcept {
  text.resize(mask_user_info(text.data(), text.size(), user_info));
}

}  // namespace tarnwick
