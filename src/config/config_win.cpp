// The Windows side of the configuration: the real ConfigSystem, loading
// Settings, the list separator, the program search and the report.
#include <windows.h>

#include <new>

#include "config/config.h"
#include "config/config_report.h"
#include "config/restic_check.h"
#include "config/win_config_system.h"
#include "support/log.h"
#include "support/text.h"
#include "support/win_util.h"

namespace tarnwick {

// The view need not end in a NUL, so it is copied for the Windows call. Running out of memory
// reads as "no such file", since nothing may leave a noexcept function.
bool WindowsConfigSystem::is_file(std::u16string_view path) const noexcept {
  try {
    std::u16string name(path);
    DWORD attributes = GetFileAttributesW(as_wide(name.c_str()));
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Without room the Windows call returns the size needed with the NUL, on success the length
// without it. For "abc" needed is 4 and written 3, so written < needed means the value fitted. A
// variable set to an empty value comes back as none, because its written length is 0.
std::optional<std::u16string> WindowsConfigSystem::environment(const char16_t* name) const {
  std::u16string value;
  DWORD needed = GetEnvironmentVariableW(as_wide(name), nullptr, 0);
  // The variable may change between the two calls: ask again until it fits.
  while (needed > 0) {
    value.resize(needed);
    DWORD written = GetEnvironmentVariableW(as_wide(name), as_wide(value.data()), needed);
    if (written == 0) return std::nullopt;
    if (written < needed) {
      value.resize(written);
      return value;
    }
    needed = written;
  }
  return std::nullopt;
}

std::optional<std::u16string> WindowsConfigSystem::full_path(std::u16string_view path, size_t capacity) const {
  std::u16string name(path);
  std::u16string full(capacity, u'\0');
  DWORD length = GetFullPathNameW(as_wide(name.c_str()), static_cast<DWORD>(capacity), as_wide(full.data()), nullptr);
  // On success the length excludes the NUL; when the buffer is too small it is the size needed.
  // With a capacity of 260, a path of 259 units passes and one of 260 reports 261 and is refused.
  if (length == 0 || length >= capacity) return std::nullopt;
  full.resize(length);
  return full;
}

std::optional<std::string> WindowsConfigSystem::read_file(std::u16string_view path) const {
  std::u16string name(path);
  UniqueFileHandle file(CreateFileW(as_wide(name.c_str()), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size;
  // The size is checked before anything is allocated; the limit also keeps the DWORD cast of the
  // read length below from losing bits.
  if (!file || !GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 ||
      static_cast<uint64_t>(size.QuadPart) > kMaxIniBytes)
    return std::nullopt;
  std::string bytes(static_cast<size_t>(size.QuadPart), '\0');
  size_t done = 0;
  // One ReadFile may deliver less than asked for, so reading goes on until the measured size is
  // reached. Bytes added to the file after the measurement are not read.
  while (done < bytes.size()) {
    DWORD read = 0;
    if (!ReadFile(file.get(), bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &read, nullptr))
      return std::nullopt;
    if (read == 0) break;  // the file shrank meanwhile
    done += read;
  }
  // Drops the zero filling that remains when the file ended early.
  bytes.resize(done);
  return bytes;
}

std::optional<std::u16string> WindowsConfigSystem::decode_ansi(std::string_view bytes) const {
  // MultiByteToWideChar treats a length of 0 as an error, so empty input is answered here with
  // empty text rather than none.
  if (bytes.empty()) return std::u16string();
  int length = static_cast<int>(bytes.size());
  // The first call only counts the units. Because the length is passed explicitly, no terminator
  // is included in the count.
  int announced = MultiByteToWideChar(CP_ACP, 0, bytes.data(), length, nullptr, 0);
  if (announced <= 0) return std::nullopt;
  std::u16string text(static_cast<size_t>(announced), u'\0');
  int converted = MultiByteToWideChar(CP_ACP, 0, bytes.data(), length, as_wide(text.data()), announced);
  if (converted != announced) return std::u16string();
  return text;
}

std::u16string_view WindowsConfigSystem::plugin_folder() const noexcept { return tarnwick::plugin_folder(); }

bool load_settings(Settings& settings) noexcept {
  const WindowsConfigSystem system;
  bool read = false;
  try {
    read = parse_settings(system, locate_ini_file(system), settings);
  } catch (const std::bad_alloc&) {
    // Reached when building the file name runs out of memory; parse_settings is noexcept and deals
    // with its own failures. `read` is still false then.
    free_settings(settings);
  }
  // Runs after a failed load as well, so the log path follows whatever the record holds by then.
  set_log_path(settings.LogPath.c_str());
  return read;
}

char effective_csv_separator(const Settings& settings) noexcept {
  // A configured separator wins outright. Below, 0 tells csv_separator_for that none is
  // configured, and null that the locale gave no answer.
  if (settings.CsvSeparator != 0) return settings.CsvSeparator;
  wchar_t list_separator[8] = {};
  if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SLIST, list_separator, 8) > 0)
    return csv_separator_for(0, as_u16(list_separator));
  return csv_separator_for(0, nullptr);
}

namespace {

using LookUp = bool (*)(const ConfigSystem&, std::u16string_view, std::u16string&, size_t);

// Runs a look-up of the portable configuration against this system and copies what it found into `out`.
[[nodiscard]] bool look_up_into(LookUp look_up, const char16_t* name, char16_t* out, size_t capacity) noexcept {
  if (!name || !out || capacity == 0) return false;
  // Cleared before the search, so a caller that ignores the result finds an empty string after any
  // later failure.
  out[0] = 0;
  try {
    std::u16string found;
    if (!look_up(WindowsConfigSystem(), name, found, capacity)) return false;
    copy_truncated(out, capacity, found);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

bool find_program(const char16_t* name, char16_t* out, size_t capacity) noexcept {
  // This is not a recursion: the LookUp parameter type selects the overload of the same name that
  // takes a ConfigSystem. search_path below works the same way.
  return look_up_into(find_program, name, out, capacity);
}

bool search_path(const char16_t* name, char16_t* out, size_t capacity) noexcept {
  return look_up_into(search_path, name, out, capacity);
}

void log_configuration(const Settings& settings) noexcept {
  if (!log_enabled()) return;
  try {
    char16_t log_path[kPathCapacity];
    get_log_path(log_path, kPathCapacity);
    // Each line is passed as an argument to %ls, so a percent sign in a path is printed and not
    // read as a format. A pointer size of 4 marks the 32-bit build.
    for (const std::u16string& line :
         configuration_report(settings, log_path, effective_csv_separator(settings), sizeof(void*) == 4))
      log_line(u"%ls", line.c_str());
  } catch (const std::bad_alloc&) {
    // The report is for the log only; without memory it is skipped.
  }
}

}  // namespace tarnwick
