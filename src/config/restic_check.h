// Finding restic.exe and checking that it is new enough.
#pragma once
#include <cstddef>

#include "config/settings.h"

namespace tarnwick {

bool find_program(const char16_t* name, char16_t* out, size_t capacity);
bool search_path(const char16_t* name, char16_t* out, size_t capacity);
// The gate before every repository operation; shows its own message on false.
bool check_restic_ready(const Settings& settings, const Repository& repository);
void check_restic_version(const char16_t* path, char16_t* message, size_t capacity);

}  // namespace tarnwick
