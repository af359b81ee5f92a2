/*
 * Turns loaded settings into indented lines of text, the global values first and then a block for
 * each repository. It only reads its arguments and returns the lines; log_configuration passes
 * them to the log. Repository locations go through mask_url_credentials, and password commands,
 * environment entries and options through shown_value or shown_entry, before they enter a line. A
 * new line that carries a repository's value needs the same treatment.
 */
#include "config/config_report.h"

#include "config/shown_value.h"
#include "support/mask.h"
#include "support/text.h"

namespace tarnwick {

std::vector<std::u16string> configuration_report(const Settings& settings, const char16_t* log_path,
                                                 char csv_separator, bool is_32bit) {
  std::vector<std::u16string> lines;
  lines.push_back(format_u16(u"Configuration: %ls", settings.ini_path.c_str()));
  // A recorded problem takes the place of the resolved path, so the log shows one or the other.
  if (!settings.restic_problem.empty())
    lines.push_back(format_u16(u"  restic.exe: %ls", settings.restic_problem.c_str()));
  else
    lines.push_back(format_u16(u"  ResticPath resolved to: %ls", settings.restic_exe.c_str()));
  lines.push_back(format_u16(u"  RootName: %ls; LogPath: %ls", settings.RootName.c_str(), log_path ? log_path : u""));

  char16_t pattern[65];
  // The format is held as UTF-8 while the report is UTF-16, so it is converted into a bounded
  // buffer first.
  utf8_to_utf16_lossy(settings.SnapshotTimeFormat, pattern, std::size(pattern));
  lines.push_back(format_u16(u"  SnapshotTimeFormat: %ls%ls; SnapshotCacheMB: %lu%ls", pattern,
                             settings.time_format_unusable ? u" (the configured one is unusable, default used)" : u"",
                             static_cast<unsigned long>(settings.SnapshotCacheMB),
                             is_32bit && settings.SnapshotCacheMB > 512 ? u" (512 used: 32-bit plug-in)" : u""));

  // Going through unsigned char keeps a byte above 0x7F from being sign-extended: 0xA7 becomes
  // 0x00A7, not 0xFFA7. The second element ends the string for %ls. A tab is written as a word
  // because it would be invisible.
  const char16_t separator[2] = {static_cast<char16_t>(static_cast<unsigned char>(csv_separator)), 0};
  lines.push_back(format_u16(u"  CsvSeparator: %ls%ls", csv_separator == '\t' ? u"tab" : separator,
                             settings.CsvSeparator == 0 ? u" (the Windows list separator)" : u""));
  lines.push_back(format_u16(
      u"  PasswordTimeoutSeconds: %lu; PasswordTimeoutResetOnUse: %ls; SnapshotListRefreshSeconds: %lu; "
      u"ConnectionLog: %ls",
      static_cast<unsigned long>(settings.PasswordTimeoutSeconds), settings.PasswordTimeoutResetOnUse ? u"yes" : u"no",
      static_cast<unsigned long>(settings.SnapshotListRefreshSeconds), settings.ConnectionLog ? u"yes" : u"no"));
  lines.push_back(format_u16(u"  %u repositories:", static_cast<unsigned>(settings.repositories.size())));

  for (const Repository& repository : settings.repositories) {
    char16_t location[kPathCapacity];
    mask_url_credentials(repository.location.c_str(), location, kPathCapacity);
    lines.push_back(format_u16(u"    %ls = %ls", repository.alias.c_str(), location));
    if (!repository.unusable.empty()) lines.push_back(format_u16(u"      unusable: %ls", repository.unusable.c_str()));
    if (!repository.PasswordFile.empty())
      lines.push_back(format_u16(u"      PasswordFile: %ls", repository.PasswordFile.c_str()));
    if (!repository.PasswordCommand.empty())
      lines.push_back(u"      PasswordCommand: " + shown_value(u"PasswordCommand", repository.PasswordCommand));
    for (std::u16string_view entry : repository.environment.entries())
      lines.push_back(u"      " + shown_entry(entry));
    // list_value returns a non-null pointer for an empty value too, so the entry's presence
    // decides, not its content.
    if (list_value(repository, u"AWS_ACCESS_KEY_ID")) lines.push_back(u"      (AWS_SECRET_ACCESS_KEY is asked for)");
    // Options with an empty value are left out: in "a=" the "=" is at 1 and 2 < 2 fails, while
    // "a=b" passes with 2 < 3.
    for (std::u16string_view entry : repository.options.entries())
      if (entry.find(u'=') + 1 < entry.size()) lines.push_back(u"      -o " + shown_entry(entry));
  }
  return lines;
}

}  // namespace tarnwick
