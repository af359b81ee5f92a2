#pragma once

namespace tarnwick {

// False when Windows cannot store a file under the last component of
// `local_name`: empty, a dot or space at the end, a control or forbidden
// character, or a reserved device name (CON, COM1, LPT¹, ...).
[[nodiscard]] bool is_local_name_storable(const char16_t* local_name);

}  // namespace tarnwick
