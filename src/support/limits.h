// Fixed capacities shared by every layer.
#pragma once
#include <cstddef>

namespace tarnwick {

// Capacities in UTF-16 units, terminator included. Values that do not fit are
// rejected, never cut.
inline constexpr size_t kNameCapacity = 260;      // names, aliases, host paths
inline constexpr size_t kPathCapacity = 1024;     // file paths, repository locations
inline constexpr size_t kMessageCapacity = 512;   // one-line messages
inline constexpr size_t kEnvironmentCapacity = 4096;
inline constexpr size_t kOptionsCapacity = 2048;

// A password or an S3 secret key: 511 characters and a NUL.
inline constexpr size_t kSecretUnits = 512;
// Remembered credentials side by side: password in [0,512), secret key in [512,1024).
inline constexpr size_t kCredentialUnits = 2 * kSecretUnits;

}  // namespace tarnwick
