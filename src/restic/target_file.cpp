#include "restic/target_file.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "restic/dump.h"
#include "support/find_data.h"
#include "support/path_syntax.h"
#include "support/text.h"

namespace tarnwick {
namespace {

constexpr int kMaxNameCounter = 99;
constexpr DWORD kPieceSize = 65536;

// With `remove`, the system deletes the file when its last handle closes,
// whoever holds it; without, that mark is taken back.
[[nodiscard]] bool mark_for_deletion(HANDLE file, bool remove) {
  FILE_DISPOSITION_INFO disposition{remove};
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}

// Renames the open file to `path` (the system turns it into its own form).
[[nodiscard]] bool rename_open_file(HANDLE file, const char16_t* path, bool replace) {
  const size_t name_bytes = u16_length(path) * sizeof(char16_t);
  const size_t size = offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(char16_t);
  if (size > MAXDWORD) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size]());
  if (!buffer) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.get());
  rename->ReplaceIfExists = replace;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(rename->FileName, path, name_bytes);
  return SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(size)) != FALSE;
}

void close_temporary(TargetFile& target) {
  target.handle.reset();
  // A file marked for deletion goes when its last handle closes (perhaps restic's, a moment later).
  if (target.temporary_exists && !target.delete_pending && DeleteFileW(as_wide(target.temporary_path.c_str())))
    target.temporary_exists = false;
}

// The temporary file's name for a try: "~rp<thread>.tmp", then "~rp<thread>-<n>.tmp". Where the
// folder leaves less room below MAX_PATH (`room` units), "~" and as many of the last hex digits of
// thread and try as fit: a target that fits there must not fail for its temporary file, and it
// always leaves room for a name as long as its own. False when a try has no name of its own.
[[nodiscard]] bool temporary_name(unsigned long thread, int counter, size_t room, char16_t (&name)[32]) {
  size_t length = counter == 0 ? format_to(name, 32, u"~rp%lx.tmp", thread)
                               : format_to(name, 32, u"~rp%lx-%x.tmp", thread, counter);
  if (length <= room) return true;
  char16_t digits[32];
  size_t count = format_to(digits, 32, u"%lx%02x", thread, counter);
  size_t keep = room - 1 < count ? room - 1 : count;
  if (keep == 0 && counter > 0) return false;  // room for "~" alone: one try
  name[0] = u'~';
  for (size_t i = 0; i < keep; ++i) name[1 + i] = digits[count - keep + i];
  name[1 + keep] = 0;
  return true;
}

}  // namespace

TargetFile::~TargetFile() { close_temporary(*this); }

void prepare_target(TargetFile& target, const char16_t* target_path, bool overwrite) {
  std::u16string_view path(target_path);
  size_t folder = path.size();
  while (folder > 0 && !is_separator(path[folder - 1])) --folder;
  target.target_path = target_path;
  target.overwrite = overwrite;
  target.folder_length = folder;
  target.thread_id = GetCurrentThreadId();
  target.temporary_path.assign(path.substr(0, folder));
  target.temporary_path.reserve(folder + 32);
}

HANDLE open_temporary(TargetFile& target) noexcept {
  if (target.handle) return target.handle.get();
  std::u16string_view target_path(target.target_path);
  std::u16string_view target_name = target_path.substr(target.folder_length);
  // Paths in the "\\?\" form have no MAX_PATH limit; nor has a target that is itself beyond it.
  constexpr size_t kMaxUnits = MAX_PATH - 1;
  size_t room = kMaxUnits + 32;
  if (target_path.size() <= kMaxUnits && target_path.substr(0, 4) != u"\\\\?\\" && target.folder_length < kMaxUnits)
    room = kMaxUnits - target.folder_length;
  for (int counter = 0; counter <= kMaxNameCounter; ++counter) {
    char16_t name[32];
    if (!temporary_name(target.thread_id, counter, room, name)) break;
    if (iequals(name, target_name)) continue;  // never the target itself, which must appear only when complete
    target.temporary_path.resize(target.folder_length);
    target.temporary_path += name;  // fits the room reserved by prepare_target
    // DELETE: the mark for deletion and the final rename both go through this handle; GENERIC_READ:
    // a dump reads back what restic wrote (no second handle opens a file marked for deletion).
    target.handle.reset(CreateFileW(as_wide(target.temporary_path.c_str()),
                                    GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (target.handle) {
      target.temporary_exists = true;
      // Not FILE_FLAG_DELETE_ON_CLOSE: that cannot be taken back on every system (Wine 8 cannot at all).
      // Where the mark cannot be set, the file is deleted by name as before.
      target.delete_pending = mark_for_deletion(target.handle.get(), true);
      return target.handle.get();
    }
    // Windows answers a leftover still pending deletion (another process holds it) with access denied.
    DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS && error != ERROR_ACCESS_DENIED) break;
  }
  return INVALID_HANDLE_VALUE;
}

bool adopt_temporary(TargetFile& target, const char16_t* path) noexcept {
  try {
    // The file as restic left it may carry the snapshot's attributes (read-only among them); a
    // copy is a plain file.
    SetFileAttributesW(as_wide(path), FILE_ATTRIBUTE_NORMAL);
    target.temporary_path = path;
  } catch (const std::bad_alloc&) {
    return false;
  }
  target.handle.reset(CreateFileW(as_wide(path), GENERIC_WRITE | FILE_READ_ATTRIBUTES | DELETE, FILE_SHARE_READ,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!target.handle) return false;
  target.temporary_exists = true;
  target.delete_pending = mark_for_deletion(target.handle.get(), true);
  return true;
}

ResticStatus finish_target(TargetFile& target, uint64_t file_time) noexcept {
  HANDLE file = open_temporary(target);  // an empty file when nothing was written
  if (file == INVALID_HANDLE_VALUE) return ResticStatus::local_write_failed;
  if (file_time != 0 && file_time != kUnknownTime) {
    FILETIME time{static_cast<DWORD>(file_time), static_cast<DWORD>(file_time >> 32)};
    SetFileTime(file, nullptr, nullptr, &time);
  }

  const wchar_t* target_path = as_wide(target.target_path);
  DWORD old_attributes = GetFileAttributesW(target_path);
  bool cleared = false;
  if (target.overwrite && old_attributes != INVALID_FILE_ATTRIBUTES && (old_attributes & FILE_ATTRIBUTE_READONLY) &&
      !(old_attributes & FILE_ATTRIBUTE_DIRECTORY))
    cleared = SetFileAttributesW(target_path, old_attributes & ~FILE_ATTRIBUTE_READONLY);
  // The mark comes off only now: a host killed from here to the rename is the one moment that
  // can leave the temporary file behind. Renamed while marked, the new target would be deleted.
  if (!target.delete_pending || mark_for_deletion(file, false)) {
    target.delete_pending = false;
    if (rename_open_file(file, target.target_path, target.overwrite)) {
      target.handle.reset();
      target.temporary_exists = false;
      return ResticStatus::ok;
    }
    target.rename_error = GetLastError();
    target.delete_pending = mark_for_deletion(file, true);
  }
  if (cleared) SetFileAttributesW(target_path, old_attributes);
  return ResticStatus::local_write_failed;
}

bool move_onto_target(const char16_t* path, const char16_t* target_path, uint64_t size, uint64_t file_time,
                      unsigned long* rename_error) noexcept {
  *rename_error = 0;
  UniqueFileHandle file(CreateFileW(as_wide(path), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
  FILE_STANDARD_INFO standard{};
  if (!file || !GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof standard) ||
      standard.Directory || static_cast<uint64_t>(standard.EndOfFile.QuadPart) != size)
    return false;
  // A copy is a plain file, whatever attributes restic gave it; zero times stay as they are.
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (file_time != 0 && file_time != kUnknownTime) basic.LastWriteTime.QuadPart = static_cast<LONGLONG>(file_time);
  if (!SetFileInformationByHandle(file.get(), FileBasicInfo, &basic, sizeof basic)) return false;
  if (rename_open_file(file.get(), target_path, false)) return true;
  *rename_error = GetLastError();
  return false;
}

ResticStatus write_file_from_memory(const char16_t* target_path, const void* bytes, size_t count, bool overwrite,
                                    uint64_t file_time) noexcept {
  if (!target_path || !*target_path || (count > 0 && !bytes)) return ResticStatus::invalid_argument;
  if (!overwrite && GetFileAttributesW(as_wide(target_path)) != INVALID_FILE_ATTRIBUTES)
    return ResticStatus::local_write_failed;
  try {
    TargetFile target;
    prepare_target(target, target_path, overwrite);
    HANDLE file = open_temporary(target);
    if (file == INVALID_HANDLE_VALUE) return ResticStatus::local_write_failed;
    auto data = static_cast<const char*>(bytes);
    for (size_t done = 0; done < count;) {
      DWORD piece = static_cast<DWORD>(count - done < kPieceSize ? count - done : kPieceSize);
      DWORD written = 0;
      if (!WriteFile(file, data + done, piece, &written, nullptr) || written != piece)
        return ResticStatus::local_write_failed;
      done += piece;
    }
    return finish_target(target, file_time);
  } catch (const std::bad_alloc&) {
    return ResticStatus::out_of_memory;
  }
}

}  // namespace tarnwick
