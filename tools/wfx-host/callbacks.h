// The three callbacks the host hands to FsInitW. Each prints one line on
// standard error; the request callback answers from --answer, the progress
// callback cancels from --cancel-at / --cancel-after.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

namespace wfx_host {

struct CallbackSettings {
  std::vector<std::wstring> answers;  // "-" cancels the request it is given to
  int cancel_at_percent = -1;         // -1: never
  long long cancel_after_ms = -1;     // -1: never; counted from the start of the command
};

// Set once before the plug-in is loaded.
void set_callback_settings(CallbackSettings settings);
// Restarts the --cancel-after clock.
void start_cancel_clock();
// While set, the progress callback aborts (a user who cancels a copy).
void set_abort_requested(bool abort);
// The highest percentage the progress callback was given so far (-1: none).
int highest_progress();

int WINAPI progress_callback(int plugin_number, WCHAR* source, WCHAR* target, int percent);
void WINAPI log_callback(int plugin_number, int message_type, WCHAR* text);
BOOL WINAPI request_callback(int plugin_number, int request_type, WCHAR* title, WCHAR* text, WCHAR* returned_text,
                             int returned_capacity);

}  // namespace wfx_host
