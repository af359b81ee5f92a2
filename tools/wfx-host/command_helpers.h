// What the command files share: failing with "error N", numbers and files
// read for a command, and the text buffers handed to the plug-in.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

namespace wfx_host {

// Prints "error N" and returns false.
[[nodiscard]] bool fail(DWORD error);
// Explains a wrong use on standard error, then fails with ERROR_INVALID_PARAMETER.
[[nodiscard]] bool usage_error(const std::string& text);

// A decimal number of up to 18 characters, with an optional leading '-'.
[[nodiscard]] bool parse_number(const std::wstring& text, long long& value);

// The text, NUL-terminated, in a buffer of at least `capacity` units (the
// plug-in may write into it).
std::vector<wchar_t> buffer_of(const std::wstring& text, size_t capacity = 0);
// The NUL-terminated text a plug-in left in a buffer.
std::wstring text_in(const std::vector<wchar_t>& buffer);

// The whole file, opened so that others may write or delete it meanwhile;
// false (with the Windows last error) when it cannot be opened.
[[nodiscard]] bool read_whole_file(const std::wstring& path, std::string& bytes);

}  // namespace wfx_host
