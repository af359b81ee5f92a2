/*
 * Carries out the verbs the host sends for an entry: opening, properties, transfer mode and a
 * typed cd line. execute_file picks the handler by comparing the verb without regard to case,
 * after finding out whether the entry is the reserved one that wipes remembered passwords. The
 * remote name is both input and output: the wipe and a successful cd overwrite it with a folder
 * and return kExecuteSymlink, so the caller's buffer must be writable and hold kNameCapacity
 * units.
 */
#include "plugin/commands.h"

#include "config/config.h"
#include "credentials/password_cache.h"
#include "plugin/apply_settings.h"
#include "plugin/change_folder.h"
#include "plugin/host.h"
#include "plugin/listing.h"
#include "plugin/properties.h"
#include "plugin/virtual_path.h"
#include "plugin/wfx_interface.h"
#include "support/log.h"
#include "support/text.h"
#include "support/win_util.h"

namespace tarnwick {
namespace {

// "\" followed by a name without further backslash that starts with the
// reserved forget prefix.
[[nodiscard]] bool is_forget_entry(const char16_t* remote_name) {
  // An empty name stops here, which keeps remote_name + 1 inside the string.
  if (remote_name[0] != u'\\') return false;
  std::u16string_view name(remote_name + 1);
  return name.find(u'\\') == std::u16string_view::npos && is_reserved_alias(name);
}

int forget_everything(char16_t* remote_name) {
  // Counted before the wipe, for the log line and the message below.
  unsigned count = count_remembered_passwords();
  forget_all_credentials();
  log_line(u"Forget All Passwords: %u cached password(s) wiped", count);
  HostConnection& h = host();
  if (h.log && h.connected.load() != 0) {
    wchar_t text[] = L"All remembered passwords and cached listings forgotten; disconnect in the file manager to end the connection";
    h.log(h.plugin_number, kLogDetails, text);
  }
  if (h.request) {
    char16_t text[128];
    if (count == 0)
      copy_truncated(text, 128, u"No repository password was remembered.");
    else
      format_to(text, 128, u"Forgot %u remembered repository password%ls.", count, count == 1 ? u"" : u"s");
    char16_t title[kNameCapacity];
    // Reading the title loads the settings again and applies their process-wide values.
    load_root_name(title, kNameCapacity);
    wchar_t answer[4] = {};
    h.request(h.plugin_number, kRequestMessageBox, as_wide(title), as_wide(text), answer, 4);
  }
  // Back to the root. The two units fit, since the name began with a backslash and had a
  // terminator.
  remote_name[0] = u'\\';
  remote_name[1] = 0;
  return kExecuteSymlink;
}

// "quote cd PATH" from the file manager's command line: the host goes to the
// folder written back (the buffer holds 260 units).
int change_folder(char16_t* remote_name, const char16_t* verb) {
  std::u16string target;
  // The same capacity limits the result and the copy below, so the path is not cut. In "\a\b",
  // "quote cd ..\c" gives "\a\c".
  switch (resolve_change_folder(remote_name, verb, kNameCapacity, &target)) {
    case ChangeFolder::ok:
      // verb + 6 skips "quote ", which execute_file has checked.
      log_line(u"Command line in %ls: %ls: going to %ls", remote_name, verb + 6, target.c_str());
      copy_truncated(remote_name, kNameCapacity, target);
      note_typed_folder(remote_name);
      return kExecuteSymlink;
    case ChangeFolder::too_long:
      log_line(u"Command line in %ls: %ls: the folder's path is too long", remote_name, verb + 6);
      return kExecuteError;
    case ChangeFolder::not_cd: break;
  }
  log_line(u"Command line in %ls: %ls: not supported", remote_name, verb + 6);
  return kExecuteError;
}

}  // namespace

int execute_file(HWND main_window, char16_t* remote_name, const char16_t* verb) {
  if (!remote_name || !verb) return kExecuteError;
  bool forget_entry = is_forget_entry(remote_name);
  std::u16string_view v(verb);
  if (iequals(v, u"open")) return forget_entry ? forget_everything(remote_name) : kExecuteYourself;
  if (iequals(v, u"properties")) return forget_entry ? kExecuteOk : show_properties(main_window, remote_name);
  // Accepts "mode" alone or followed by a blank, so "mode I" matches and "model" does not.
  if (v.size() >= 4 && iequals(v.substr(0, 4), u"mode") && (v.size() == 4 || v[4] == u' ')) {
    log_line(u"Transfer mode '%ls' ignored: files are always copied byte for byte", verb);
    return kExecuteOk;
  }
  if (v.size() >= 6 && iequals(v.substr(0, 6), u"quote ")) return change_folder(remote_name, verb);
  return kExecuteError;
}

}  // namespace tarnwick
