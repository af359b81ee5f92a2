/*
 * Reports each callback of the plug-in as a diagnostic line and works out the reply from the
 * settings. Settings are replaced without a lock, so they must be in place before callbacks can
 * run. The other state may be touched from several threads: the clock, the abort flag and the
 * highest percentage are atomic, and a mutex guards the position in the answers.
 */
#include "callbacks.h"

#include <atomic>
#include <mutex>

#include "output.h"
#include "plugin/wfx_interface.h"

namespace wfx_host {

namespace {

CallbackSettings settings;
std::mutex answers_mutex;
// Runs on over all requests and is not reset between commands, so each answer is given out once.
size_t next_answer = 0;
std::atomic<ULONGLONG> clock_start{0};
std::atomic<int> highest_percent{-1};
std::atomic<bool> abort_requested{false};

// A string view must not be built from a null pointer, so null text becomes an empty view.
std::wstring_view view(const WCHAR* text) { return text ? std::wstring_view(text) : std::wstring_view(); }

}  // namespace

void set_callback_settings(CallbackSettings s) { settings = std::move(s); }

void set_abort_requested(bool abort) { abort_requested = abort; }

void start_cancel_clock() { clock_start = GetTickCount64(); }

int highest_progress() { return highest_percent.load(); }

int WINAPI progress_callback(int, WCHAR* source, WCHAR* target, int percent) {
  print_diagnostic("progress " + std::to_string(percent) + " " + one_line(view(source)) + " -> " +
                   one_line(view(target)));
  // Raises the maximum without a lock. A failed exchange reloads `seen`, so a thread bringing 40
  // tries again if it finds 30 but stops if another thread has stored 50.
  for (int seen = highest_percent.load(); percent > seen && !highest_percent.compare_exchange_weak(seen, percent);) {
  }
  if (abort_requested.load()) return 1;
  if (settings.cancel_at_percent >= 0 && percent >= settings.cancel_at_percent) return 1;
  if (settings.cancel_after_ms >= 0 &&
      GetTickCount64() - clock_start.load() >= static_cast<ULONGLONG>(settings.cancel_after_ms)) {
    return 1;
  }
  return 0;
}

void WINAPI log_callback(int, int message_type, WCHAR* text) {
  print_diagnostic("log " + std::to_string(message_type) + " " + one_line(view(text)));
}

BOOL WINAPI request_callback(int, int request_type, WCHAR* title, WCHAR* text, WCHAR* returned_text,
                             int returned_capacity) {
  print_diagnostic("request " + std::to_string(request_type) + " " + one_line(view(title)) + " | " +
                   one_line(view(text)));
  // A message box needs no text, so it is confirmed without using up an answer.
  if (request_type == tarnwick::kRequestMessageBox) return TRUE;
  std::wstring answer;
  {
    std::lock_guard lock(answers_mutex);
    if (next_answer >= settings.answers.size()) return FALSE;
    answer = settings.answers[next_answer++];
  }
  if (answer == L"-") return FALSE;
  if (!returned_text || returned_capacity <= 0) return FALSE;
  // One unit is kept for the NUL: with a capacity of 5, an answer of 8 units is cut to 4.
  size_t n = answer.size() < static_cast<size_t>(returned_capacity - 1) ? answer.size()
                                                                          : static_cast<size_t>(returned_capacity - 1);
  answer.copy(returned_text, n);
  returned_text[n] = L'\0';
  // The answer may be a password. A plain memset on a string about to be destroyed could be
  // optimised away; this call is not.
  SecureZeroMemory(answer.data(), answer.size() * sizeof(wchar_t));
  return TRUE;
}

}  // namespace wfx_host
