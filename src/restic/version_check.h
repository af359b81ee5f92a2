// Asking restic.exe for its version, remembered per executable.
#pragma once
#include <cstddef>

namespace tarnwick {

// How the gate before a repository operation ended: go ahead; refused (the
// reason was shown or is in the message); the user cancelled while restic
// was asked for its version.
enum class ResticCheck { ready, refused, cancelled };
// The host's cancel poll (RunControl's): non-zero when the user aborted.
using CancelPollFunction = int (*)(void* context);

// Room for the message of a refused check.
inline constexpr size_t kVersionMessageCapacity = 1280;

// The reason why the executable cannot be used (too old, or no answer to
// `version`, remembered for a minute per file), or an empty message.
[[nodiscard]] ResticCheck check_restic_version(const char16_t* path, CancelPollFunction cancel_poll,
                                               void* cancel_context, char16_t* message, size_t capacity) noexcept;

}  // namespace tarnwick
