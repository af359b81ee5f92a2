#pragma once
#include <cstddef>

namespace tarnwick {

// Copies `text`; when it holds "://" and an "@" behind it, the user
// information between them is replaced by "***" (up to the last "@").
void mask_url_credentials(const char16_t* text, char16_t* out, size_t capacity);

}  // namespace tarnwick
