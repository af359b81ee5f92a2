// Telling the user about characters of a refused password that are easy to
// type unnoticed, without showing the password.
#pragma once
#include <cstddef>

namespace tarnwick {

// 0: nothing notable; 1 a space ... 7 an invisible character.
[[nodiscard]] int classify_character(char16_t unit) noexcept;
// The words for a class ("a tab"); empty for class 0.
const char16_t* character_class_description(int character_class) noexcept;
// Writes e.g. "starts with a tab; ends with a space" into `out` (always
// terminated when capacity > 0). True when something was found.
bool describe_password(const char16_t* password, char16_t* out, size_t capacity) noexcept;

}  // namespace tarnwick
