// Quoting round trip: whatever text we quote, Windows' own splitting rules
// give it back unchanged, alone or as -o option arguments.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "restic/command_line.h"
#include "testing/windows_argv.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Two bytes per UTF-16 unit; a command line cannot hold NUL, so it ends an entry.
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | data[i + 1] << 8);

  std::u16string first = text.substr(0, text.find(u'\0'));
  auto quoted = quote_argument(first);
  if (!quoted || quoted->size() > 2 * first.size() + 3) abort();
  if (testing::split_windows_arguments(*quoted) != std::vector<std::u16string>{first}) abort();

  // The whole input as a NUL-separated options list.
  std::u16string list = text + u'\0';
  RepositoryAccess access;
  access.options = list.c_str();
  auto arguments = build_option_arguments(access);
  if (!arguments) abort();
  auto split = testing::split_windows_arguments(*arguments);
  if (split.size() % 2 != 0) abort();
  size_t next = 0;
  for (const char16_t* entry = list.c_str(); *entry; entry += std::u16string_view(entry).size() + 1) {
    std::u16string_view e(entry);
    size_t equals = e.find(u'=');
    if (equals == std::u16string_view::npos || equals + 1 == e.size()) continue;
    if (next + 1 >= split.size() || split[next] != u"-o") abort();
    std::u16string expected(e);
    if (e.find_first_of(u"\",\r\n") != std::u16string_view::npos) {
      expected = u"\"";
      for (char16_t c : e) expected += c == u'"' ? std::u16string(u"\"\"") : std::u16string(1, c);
      expected += u'"';
    }
    if (split[next + 1] != expected) abort();
    next += 2;
  }
  if (next != split.size()) abort();
  return 0;
}
