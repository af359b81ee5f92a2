// What the log and the messages show of a repository's settings: a value
// only where it cannot carry a secret (paths, regions, counts); otherwise how
// long it is and, for a command line, the program it starts.
#pragma once
#include <string>
#include <string_view>

namespace tarnwick {

// `value` itself for a harmless setting; else "<N characters>", or
// "<N characters, program P>" for a command line (PasswordCommand,
// sftp.command, rclone.program). `name` is a section key or a -o option name,
// in any letter case.
[[nodiscard]] std::u16string shown_value(std::u16string_view name, std::u16string_view value);
// A "name=value" entry (environment or option) with its value shown as above.
[[nodiscard]] std::u16string shown_entry(std::u16string_view entry);

}  // namespace tarnwick
