/*
 * Gives the commands one way to fail, to read numbers and files, and to exchange text with the
 * plug-in. The failing functions return false, so a command can return their result directly.
 */
#include "command_helpers.h"

#include <algorithm>
#include <cwchar>

#include "handles.h"
#include "output.h"

namespace wfx_host {

bool fail(DWORD error) {
  print_line("error " + std::to_string(error));
  return false;
}

bool usage_error(const std::string& text) {
  print_diagnostic("wfx-host: " + text);
  return fail(ERROR_INVALID_PARAMETER);
}

bool parse_number(const std::wstring& text, long long& value) {
  // At most 18 characters keep the value below 10 to the power of 18, so the loop cannot overflow.
  // On failure `value` stays as the caller set it.
  if (text.empty() || text.size() > 18) return false;
  size_t i = text[0] == L'-' ? 1 : 0;
  if (i == text.size()) return false;
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < L'0' || text[i] > L'9') return false;
    v = v * 10 + (text[i] - L'0');
  }
  value = text[0] == L'-' ? -v : v;
  return true;
}

std::vector<wchar_t> buffer_of(const std::wstring& text, size_t capacity) {
  std::vector<wchar_t> buffer(text.begin(), text.end());
  // A small capacity never cuts the text: "ab" with capacity 0 still gets 3 units, the last one
  // NUL.
  buffer.resize(std::max(text.size() + 1, capacity), L'\0');
  return buffer;
}

std::wstring text_in(const std::vector<wchar_t>& buffer) {
  // The search stops at the end of the buffer, even if the plug-in left no NUL.
  return std::wstring(buffer.data(), wcsnlen(buffer.data(), buffer.size()));
}

// Appends to `bytes`, so anything the caller already holds there stays in front.
bool read_whole_file(const std::wstring& path, std::string& bytes) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  char chunk[65536];
  DWORD read = 0;
  while (ReadFile(file.get(), chunk, sizeof chunk, &read, nullptr) && read > 0) bytes.append(chunk, read);
  return true;
}

}  // namespace wfx_host
