// Settings: one load of Tarnwick.ini, owned by one host call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/limits.h"
#include "support/time_format.h"

namespace tarnwick {

// A list of "name=value" entries, each ended by a NUL, the whole list ended by
// an empty entry. `capacity` counts every unit including the NULs.
class NameValueList {
 public:
  explicit NameValueList(size_t capacity) : capacity_(capacity) {}

  // Appends when the entries already there + name + value + 3 fit the capacity.
  [[nodiscard]] bool append(std::u16string_view name, std::u16string_view value);
  // The entry whose name equals `name` without regard to case, followed by "=".
  const char16_t* find(std::u16string_view name) const noexcept;
  // The text behind "=" of that entry, or null.
  const char16_t* value(std::u16string_view name) const noexcept;
  // The list in its NUL-separated form, ended by the empty entry.
  const char16_t* block() const { return entries_.c_str(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  void clear() noexcept { std::u16string().swap(entries_); }
  size_t capacity() const { return capacity_; }
  // Every entry ("name=value") in order.
  std::vector<std::u16string_view> entries() const;

 private:
  size_t capacity_;
  std::u16string entries_;  // "a=1\0b=2\0"; c_str() adds the final NUL
};

struct Repository {
  std::u16string alias;     // the key in [Repositories]; < 260 units
  std::u16string location;  // the restic repository location; < 1024 units
  std::u16string PasswordFile;
  std::u16string PasswordCommand;
  NameValueList environment{kEnvironmentCapacity};
  NameValueList options{kOptionsCapacity};
  std::u16string unusable;  // why the repository cannot be used; empty when usable
};

// The root folder's name when RootName gives none (or none the host can show).
inline constexpr char16_t kDefaultRootName[] = u"Tarnwick";

struct Settings {
  std::u16string ini_path;
  std::u16string restic_exe = u"restic.exe";
  std::u16string restic_problem;
  std::u16string RootName = kDefaultRootName;
  std::u16string LogPath;
  uint32_t PasswordTimeoutSeconds = 1800;
  bool PasswordTimeoutResetOnUse = false;
  uint32_t SnapshotCacheMB = 512;
  uint32_t SnapshotListRefreshSeconds = 60;
  bool ConnectionLog = true;
  char CsvSeparator = 0;  // 0: the Windows list separator
  std::string SnapshotTimeFormat = kDefaultTimeFormat;  // UTF-8, at most 64 bytes
  bool time_format_unusable = false;
  std::vector<Repository> repositories;
};

// The value behind "=" of `name` in the repository's environment, or null
// (whether AWS_ACCESS_KEY_ID is configured, for instance).
const char16_t* list_value(const Repository& repository, std::u16string_view name) noexcept;

}  // namespace tarnwick
