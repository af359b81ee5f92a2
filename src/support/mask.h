#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {

// The user information of a location: what lies between "://" and the last
// "@" behind it; empty when the location has none.
std::u16string_view url_user_info(std::u16string_view location) noexcept;

// Copies `text`; when it holds "://" and an "@" behind it, the user
// information between them is replaced by "***" (up to the last "@").
void mask_url_credentials(const char16_t* text, char16_t* out, size_t capacity);

// Replaces every occurrence of `user_info` (UTF-8) in the `length` bytes of
// `text` by "***" in place and returns the new length (never longer): restic
// repeats a location it cannot parse word for word in its messages.
size_t mask_user_info(char* text, size_t length, std::string_view user_info) noexcept;
void mask_user_info(std::string& text, std::string_view user_info) noexcept;

}  // namespace tarnwick
