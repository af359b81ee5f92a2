// A password command for the end-to-end tests: prints the contents of a file
// to standard output, as a password manager's command-line tool would.
//
//   print-password [FILE]
//
// Without FILE it prints password.txt from its own folder, so that it can be
// named as a whole command without arguments. A file it cannot read ends it
// with exit code 1 and a message on standard error, like a locked vault.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::wstring default_file() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return L"password.txt";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  size_t slash = path.find_last_of(L"\\/");
  return (slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1)) + L"password.txt";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring file = argc > 1 ? argv[1] : default_file();
  FILE* in = _wfopen(file.c_str(), L"rb");
  if (!in) {
    std::fprintf(stderr, "print-password: cannot read %ls\n", file.c_str());
    return 1;
  }
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) std::fwrite(buffer, 1, n, stdout);
  std::fclose(in);
  return 0;
}
