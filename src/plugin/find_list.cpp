/*
 * Hands a finished listing to the host one record at a time. make_find_list moves the records into
 * a heap-allocated FindList, enters its pointer in a process-wide set and copies out the first
 * record. Later nexts and the close look the handle up in that set under one lock before they
 * touch the list, and the close takes it out of the set before freeing it. list_root builds such a
 * listing from the settings and the number of remembered passwords.
 */
#include "plugin/find_list.h"

#include <cstring>
#include <new>
#include <unordered_set>

#include "config/config.h"
#include "config/config_report.h"
#include "credentials/password_cache.h"
#include "plugin/apply_settings.h"
#include "plugin/virtual_path.h"
#include "support/log.h"
#include "support/slim_lock.h"
#include "support/text.h"

namespace tarnwick {

// Records reach the host by memcpy, so FindData must have the size and field offsets of
// WIN32_FIND_DATAW; a shifted field would otherwise compile and hand over wrong values.
static_assert(sizeof(FindData) == sizeof(WIN32_FIND_DATAW));
static_assert(offsetof(FindData, last_write_time) == offsetof(WIN32_FIND_DATAW, ftLastWriteTime));
static_assert(offsetof(FindData, size_low) == offsetof(WIN32_FIND_DATAW, nFileSizeLow));
static_assert(offsetof(FindData, file_name) == offsetof(WIN32_FIND_DATAW, cFileName));
static_assert(offsetof(FindData, alternate_file_name) == offsetof(WIN32_FIND_DATAW, cAlternateFileName));

namespace {

// The handles handed out and not yet closed: a handle the host passes back
// is used only when it is one of them, so that a next or a close after the
// close reads or frees nothing.
struct LiveLists {
  SlimLock lock;
  std::unordered_set<const FindList*> lists;
};

LiveLists& live_lists() noexcept {
  static LiveLists lists;  // constructing it allocates nothing
  return lists;
}

// Takes ownership of `list`. Null means that the nothrow allocation in make_find_list failed.
HANDLE hand_out(FindList* list, WIN32_FIND_DATAW* record) noexcept {
  if (!list) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  try {
    LiveLists& live = live_lists();
    // The guard ends with the try block, so the lock is free again when find_list_next takes it
    // for the first record.
    ExclusiveGuard guard(live.lock);
    live.lists.insert(list);
  } catch (const std::bad_alloc&) {
    // The pointer was not registered and nobody else has it, so it is freed here.
    delete list;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  (void)find_list_next(list, record);  // the first record: there is one
  return static_cast<HANDLE>(list);
}

}  // namespace

HANDLE make_find_list(std::vector<FindData> records, WIN32_FIND_DATAW* record) noexcept {
  if (records.empty()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return INVALID_HANDLE_VALUE;
  }
  return hand_out(new (std::nothrow) FindList{std::move(records), {}, 0}, record);
}

HANDLE make_find_list(CompactRecords records, WIN32_FIND_DATAW* record) noexcept {
  if (records.empty()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return INVALID_HANDLE_VALUE;
  }
  return hand_out(new (std::nothrow) FindList{{}, std::move(records), 0}, record);
}

BOOL find_list_next(HANDLE handle, WIN32_FIND_DATAW* record) noexcept {
  if (!handle || handle == INVALID_HANDLE_VALUE || !record) return FALSE;
  auto* list = static_cast<FindList*>(handle);
  LiveLists& live = live_lists();
  SharedGuard guard(live.lock);  // a close waits until this record is copied
  if (!live.lists.contains(list)) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  // A FindList is made only from a non-empty container, so an empty `compact` means that the
  // records are in the vector.
  if (!list->compact.empty()) {
    if (list->next >= list->compact.size()) return FALSE;
    FindData expanded;
    list->compact.expand(list->next++, expanded);
    std::memcpy(record, &expanded, sizeof *record);
    return TRUE;
  }
  if (list->next >= list->records.size()) return FALSE;
  std::memcpy(record, &list->records[list->next++], sizeof *record);
  return TRUE;
}

void find_list_close(HANDLE handle) noexcept {
  if (!handle || handle == INVALID_HANDLE_VALUE) return;
  auto* list = static_cast<FindList*>(handle);
  LiveLists& live = live_lists();
  bool open;
  {
    ExclusiveGuard guard(live.lock);
    // erase tells whether the handle was still registered: of two closes racing for one handle, a
    // single one sees true and deletes.
    open = live.lists.erase(list) != 0;
  }
  if (!open) {
    log_line(u"A listing handle that is not open was closed; nothing freed");
    return;
  }
  delete list;  // outside the lock: freeing a large listing takes a while
}

HANDLE list_root(WIN32_FIND_DATAW* record) {
  Settings settings;
  bool read = apply_settings(settings);
  log_configuration(settings);
  unsigned remembered = count_remembered_passwords();
  // A remembered password is reason enough for a listing: even when the settings can't be read,
  // the forget entry must stay reachable.
  if ((!read || settings.repositories.empty()) && remembered == 0) {
    SetLastError(ERROR_NO_MORE_FILES);
    return INVALID_HANDLE_VALUE;
  }

  std::vector<FindData> records;
  records.reserve(settings.repositories.size() + 1);
  if (remembered > 0) {
    FindData& forget = records.emplace_back();
    clear_find_data(forget);
    forget.attributes = kAttributeNormal;
    set_find_data_time(forget, 0);
    // The count is part of the name: after the prefix, 1 gives "1 Password" and 3 gives "3
    // Passwords".
    format_to(forget.file_name, 260, u"%ls%u Password%ls", kForgetPrefix, remembered, remembered == 1 ? u"" : u"s");
  }
  for (const Repository& repository : settings.repositories) {
    if (is_reserved_alias(repository.alias)) {
      log_line(u"Repository alias '%ls' is reserved for the forget command and not listed", repository.alias.c_str());
      continue;
    }
    FindData& folder = records.emplace_back();
    clear_find_data(folder);
    folder.attributes = kAttributeDirectory;
    set_find_data_time(folder, 0);
    copy_truncated(folder.file_name, 260, repository.alias);
  }
  // When each alias was reserved and no password is remembered, `records` is empty here and
  // make_find_list answers with ERROR_NO_MORE_FILES.
  return make_find_list(std::move(records), record);
}

}  // namespace tarnwick
