// Everything the host prints is UTF-8 bytes written straight to the standard
// handles, whatever the console code page. Lines of different threads never mix.
#pragma once
#include <string>
#include <string_view>

namespace wfx_host {

std::string to_utf8(std::wstring_view text);
std::string ansi_to_utf8(const char* text);
// Line feeds and carriage returns become the two characters \n and \r, so that
// every callback stays one line.
std::string one_line(std::wstring_view text);

// A result line on standard output. While a thread captures (see OutputCapture)
// its lines are kept and written later as one block.
void print_line(const std::string& line);
// A callback or diagnostic line on standard error, written at once.
void print_diagnostic(const std::string& line);

// Collects the result lines of the current thread, for --threads: each thread's
// block is written whole, in thread order, after all of them finished.
class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string* previous_;
};

void write_stdout(const std::string& bytes);

}  // namespace wfx_host
