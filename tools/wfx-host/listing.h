// Listing a folder of the plug-in as a file manager does, and the record
// lines the host prints for it.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "commands.h"

namespace wfx_host {

// Lists one folder (FsFindFirstW, FsFindNextW, FsFindClose). Returns the
// Windows error of FsFindFirstW, or 0.
DWORD list_folder(const Host& host, const std::wstring& path, std::vector<WIN32_FIND_DATAW>& records);

// The record's name, up to its NUL (or the whole field when it has none).
std::wstring record_name(const WIN32_FIND_DATAW& record);

// "attributes TAB size TAB last-write time TAB name"
std::string format_record(const WIN32_FIND_DATAW& record, const std::wstring& name);

}  // namespace wfx_host
