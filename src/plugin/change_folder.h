// `cd PATH` typed in the file manager's command line while it shows a folder
// of the plug-in: the host hands the line over as the command "quote cd PATH"
// together with the folder it shows.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {

enum class ChangeFolder { not_cd, ok, too_long };

// For "quote cd PATH" (any letter case): the folder PATH names, resolved
// against `current`. PATH may be absolute ("\alias\..."), relative, hold "."
// and "..", use "/" for "\" and stand in double quotes; none means the root.
// ".." never climbs above the root. The result is "\" or "\a\b" and, with its
// terminator, fits in `capacity` units (else too_long).
[[nodiscard]] ChangeFolder resolve_change_folder(std::u16string_view current, std::u16string_view verb,
                                                 size_t capacity, std::u16string* target);

}  // namespace tarnwick
