/*
 * Fills the slot after the last counted record and raises the count only once the name has
 * converted, so a rejected name leaves that slot to be reused by the next call.
 */
#include "snapshots/folder_records.h"

#include <iterator>
#include <string_view>

#include "support/text.h"

namespace tarnwick {

void add_folder_record(FolderRecordBuilder* builder, const char* name, size_t length) noexcept {
  if (!builder || !builder->records || builder->count >= builder->capacity) return;
  FindData& record = builder->records[builder->count];
  clear_find_data(record);
  if (!name || length >= 1040) return;
  if (utf8_to_utf16(std::string_view(name, length), record.file_name, std::size(record.file_name)) < 0) return;
  record.attributes = kFolderAttributes;
  set_find_data_time(record, builder->time);
  ++builder->count;
}

}  // namespace tarnwick
