/*
 * Converts text to UTF-8 and writes it to the standard handles, one whole line or block under a
 * shared lock. Result lines first pass a per-thread switch: while an OutputCapture lives on the
 * thread they collect in its string without the lock, otherwise they go straight out. Diagnostics
 * ignore the switch.
 */
#include "output.h"

#include <windows.h>

#include <mutex>

namespace wfx_host {

namespace {

std::mutex output_mutex;
// The current thread's innermost capture buffer, or null when lines go straight to standard
// output.
thread_local std::string* capture = nullptr;

// Callers hold output_mutex for the whole call, since one text may take several writes. Without a
// usable handle the text is dropped silently.
void write_handle(DWORD which, const std::string& bytes) {
  HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    DWORD written = 0;
    // WriteFile may take fewer bytes than asked, so the loop advances by what was written; 100000
    // bytes need at least two rounds.
    DWORD chunk = left > 65536 ? 65536 : static_cast<DWORD>(left);
    if (!WriteFile(handle, data, chunk, &written, nullptr) || written == 0) return;
    data += written;
    left -= written;
  }
}

}  // namespace

std::string to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string ansi_to_utf8(const char* text) {
  int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  // With length -1 the count includes the NUL: "ab" gives 3 and is cut to 2 below, 1 means empty
  // text and 0 a failure.
  if (n <= 1) return {};
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), n);
  wide.resize(static_cast<size_t>(n - 1));
  return to_utf8(wide);
}

std::string one_line(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') continue;  // CR LF: one \n
    if (text[i] == L'\n') {
      out += L"\\n";
    } else if (text[i] == L'\r') {
      out += L"\\r";
    } else {
      out += text[i];
    }
  }
  return to_utf8(out);
}

void write_stdout(const std::string& bytes) {
  std::lock_guard lock(output_mutex);
  write_handle(STD_OUTPUT_HANDLE, bytes);
}

void print_line(const std::string& line) {
  if (capture) {
    *capture += line;
    *capture += '\n';
    return;
  }
  write_stdout(line + "\n");
}

void print_diagnostic(const std::string& line) {
  std::lock_guard lock(output_mutex);
  write_handle(STD_ERROR_HANDLE, line + "\n");
}

// The earlier buffer is remembered and put back, so captures can nest on one thread.
OutputCapture::OutputCapture() : previous_(capture) { capture = &text_; }
OutputCapture::~OutputCapture() { capture = previous_; }

}  // namespace wfx_host
