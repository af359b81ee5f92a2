/*
 * Turns the key and value pairs of one repository section into checked fields, environment entries
 * and restic options of a SectionRecord. parse_repository_key takes each pair: keys of the form
 * backend.option go on to parse_option_key, the others are looked up in a table whose kind picks
 * the check. A check hands back a value only on success; otherwise it reports through
 * mark_unusable, which keeps the first message in the record. Since earlier keys block later ones,
 * the pairs must come in file order, and check_section must run last because it compares two
 * finished fields.
 */
#include "config/repository_section.h"

#include <cstdarg>

#include "config/paths.h"
#include "config/restic_check.h"
#include "config/shown_value.h"
#include "support/text.h"

namespace tarnwick {
namespace {

// The kind picks check and destination: file and command fill PasswordFile and PasswordCommand,
// the two variable kinds end up in the environment list, file_variable after being resolved to an
// existing file.
enum class KeyKind { file, command, plain_variable, file_variable };

struct KnownKey {
  std::u16string_view name;  // the spelling stored and shown
  KeyKind kind;
};

// Bit i of keys_seen belongs to kKnownKeys[i].
constexpr KnownKey kKnownKeys[] = {
    {u"PasswordFile", KeyKind::file},
    {u"PasswordCommand", KeyKind::command},
    {u"AWS_ACCESS_KEY_ID", KeyKind::plain_variable},
    {u"AWS_DEFAULT_REGION", KeyKind::plain_variable},
    {u"AWS_PROFILE", KeyKind::plain_variable},
    {u"AWS_SHARED_CREDENTIALS_FILE", KeyKind::file_variable},
    {u"RESTIC_AWS_ASSUME_ROLE_ARN", KeyKind::plain_variable},
    {u"RESTIC_AWS_ASSUME_ROLE_SESSION_NAME", KeyKind::plain_variable},
    {u"RESTIC_AWS_ASSUME_ROLE_EXTERNAL_ID", KeyKind::plain_variable},
    {u"RESTIC_AWS_ASSUME_ROLE_POLICY", KeyKind::plain_variable},
    {u"RESTIC_AWS_ASSUME_ROLE_REGION", KeyKind::plain_variable},
    {u"RESTIC_AWS_ASSUME_ROLE_STS_ENDPOINT", KeyKind::plain_variable},
};

constexpr const char16_t* kTooLong = u"is too long.";

[[nodiscard]] bool is_ascii_letter_or_digit(char16_t c) noexcept {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

// backend.option: one inner dot, letters and digits before it, letters,
// digits and hyphens after it.
[[nodiscard]] bool is_option_key(std::u16string_view key) noexcept {
  size_t dot = key.find(u'.');
  // Both sides of the dot need a character, so ".args" and "sftp." are refused.
  if (dot == std::u16string_view::npos || dot == 0 || dot + 1 == key.size()) return false;
  if (key.find(u'.', dot + 1) != std::u16string_view::npos) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char16_t c = key[i];
    if (i == dot || is_ascii_letter_or_digit(c) || (c == u'-' && i > dot)) continue;
    return false;
  }
  return true;
}

[[nodiscard]] bool has_unicode_space(std::u16string_view text) noexcept {
  for (char16_t c : text)
    if (is_unicode_space(c)) return true;
  return false;
}

// The command line as restic gets it: a quote pair the INI reader removed is
// put back when that quote still occurs inside.
std::u16string with_quotes_put_back(std::u16string_view value, char16_t quote) {
  std::u16string result;
  // A quote of 0 means that no pair was removed. A value without that quote inside stays bare,
  // which lets check_command_line try C:\my tool.exe as one file name.
  if (quote && value.find(quote) != std::u16string_view::npos) {
    result.reserve(value.size() + 2);
    result.push_back(quote);
    result.append(value);
    result.push_back(quote);
  } else {
    result.assign(value);
  }
  return result;
}

// The quotes are needed because spaces and backslashes outside quotes end a word in
// split_command_line. The path, both quotes and a NUL must fit kPathCapacity; otherwise out is
// left alone.
[[nodiscard]] bool quoted_path(std::u16string_view path, std::u16string& out) {
  if (path.size() + 2 >= kPathCapacity) return false;
  out.assign(u"\"").append(path).append(u"\"");
  return true;
}

}  // namespace

bool is_unicode_space(char16_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// One pass with one unit of look-back. Unquoted C:\Tools\x.exe gives three words (C:, Tools and
// x.exe) and sets backslash_outside_quotes; a quote pair with nothing inside gives no word.
CommandLineWords split_command_line(std::u16string_view command_line) {
  CommandLineWords words;
  char16_t open_quote = 0;
  char16_t previous = 0;
  bool in_word = false;
  auto add = [&](char16_t c) {
    if (!in_word) {
      in_word = true;
      ++words.word_count;
    }
    if (words.word_count == 1 && words.program.size() < kMaxPathChars) words.program.push_back(c);
  };
  for (char16_t c : command_line) {
    // This test comes first so that a protected quote is stored and neither opens nor closes a
    // quoted part.
    if (previous == u'\\') {
      add(c);
    } else if (open_quote) {
      if (c == open_quote) {
        // A closing quote also ends the word, so "a"b counts as two words.
        open_quote = 0;
        in_word = false;
      } else {
        add(c);
      }
    } else if (c == u'"' || c == u'\'') {
      open_quote = c;
      in_word = false;
    } else if (c == u'\\') {
      words.backslash_outside_quotes = true;
      in_word = false;
    } else if (is_unicode_space(c)) {
      in_word = false;
    } else {
      add(c);
    }
    // A protected backslash is remembered like any other, so the unit after two backslashes is
    // protected as well.
    previous = c;
  }
  words.quote_open = open_quote != 0;
  return words;
}

void mark_unusable(SectionRecord& record, std::u16string_view key, std::u16string_view value,
                   const SectionContext& context, const char16_t* detail_format, ...) {
  std::u16string& unusable = record.repository.unusable;
  // The first message stays, so the order of keys and checks decides what the user reads.
  if (!unusable.empty()) return;
  // The message is shown and logged: a value that may hold a secret is described, not repeated.
  std::u16string text = format_u16(u"%ls=%ls (set in [Repository: %ls] of %ls) ", std::u16string(key).c_str(),
                                   shown_value(key, value).c_str(), record.repository.alias.c_str(),
                                   context.settings.ini_path.c_str());
  char16_t detail[kMessageCapacity];
  va_list args;
  va_start(args, detail_format);
  vformat_to(detail, kMessageCapacity, detail_format, args);
  va_end(args);
  text.append(detail);
  if (text.size() >= kMessageCapacity) text.resize(kMessageCapacity - 1);
  unusable = std::move(text);
}

bool check_plain_value(SectionRecord& record, std::u16string_view key, std::u16string_view value,
                       const SectionContext& context) {
  // Tabs are refused too. A NUL in particular must not pass, since it would end the entry early in
  // the NUL-separated NameValueList.
  for (char16_t c : value) {
    if (c < 0x20 || c == 0x7F) {
      mark_unusable(record, key, value, context, u"contains a control character.");
      return false;
    }
  }
  return true;
}

bool check_file_setting(SectionRecord& record, std::u16string_view key, std::u16string_view value,
                        const SectionContext& context, std::u16string& path, size_t capacity) {
  if (value.size() >= kPathCapacity) {
    mark_unusable(record, key, value, context, kTooLong);
    return false;
  }
  std::u16string candidate;
  if (is_absolute_path(value)) {
    candidate.assign(value);
  } else if ((!value.empty() && is_separator(value[0])) || (value.size() >= 2 && value[1] == u':')) {
    // Values such as \keys\pw.txt and C:pw.txt end up here: Windows would complete them from the
    // current drive or folder, which can change while the process runs.
    mark_unusable(record, key, value, context,
                  u"depends on the current drive or folder. Use a full path or a path relative to the plugin folder.");
    return false;
  } else {
    std::u16string_view folder = context.system.plugin_folder();
    std::optional<std::u16string> joined;
    // An empty plug-in folder leaves joined without a value, just as an overlong result does.
    if (!folder.empty()) joined = join_path(folder, value);
    if (!joined) {
      mark_unusable(record, key, value, context, u"cannot be resolved against the plugin folder.");
      return false;
    }
    candidate = std::move(*joined);
  }
  if (!context.system.is_file(candidate)) {
    mark_unusable(record, key, value, context, u"does not exist or is not a file: %ls", candidate.c_str());
    return false;
  }
  // Needed besides the first length test because joining with the folder makes the path longer.
  if (candidate.size() >= capacity) {
    mark_unusable(record, key, value, context, kTooLong);
    return false;
  }
  path = std::move(candidate);
  return true;
}

// With a program required and no quotes, the whole value is first tried as one file and returned
// in double quotes. If that fails and it has a space, it is split as a command line. When no file
// is called "pass.exe --name x", that text splits into three words and is stored unchanged,
// without a search for pass.exe. result is written only on success.
bool check_command_line(SectionRecord& record, std::u16string_view key, std::u16string_view value,
                        char16_t quote, const SectionContext& context, bool program_required,
                        std::u16string& result) {
  const std::u16string command_line = with_quotes_put_back(value, quote);
  // Two units are reserved for the quotes that were put back above or that quoted_path adds.
  if (value.size() + 2 >= kPathCapacity) {
    mark_unusable(record, key, command_line, context, kTooLong);
    return false;
  }
  const bool has_quote = command_line.find_first_of(u"\"'") != std::u16string::npos;
  const bool has_space = has_unicode_space(command_line);

  // A value that is one whole program file may name it without quotes, even
  // with spaces in its path, and relative to the plug-in folder.
  if (program_required && !has_quote) {
    if (has_path_syntax(command_line)) {
      // Remembered because check_file_setting may record a failure that turns out to be
      // provisional.
      const bool had_message = !record.repository.unusable.empty();
      std::u16string path;
      if (check_file_setting(record, key, command_line, context, path, kPathCapacity)) {
        if (quoted_path(path, result)) return true;
        mark_unusable(record, key, command_line, context, kTooLong);
        return false;
      }
      // Without a space there is no second reading as program plus arguments, so the message
      // stands.
      if (!has_space) return false;
      // The value may still be a valid command line, so the message of the file test is withdrawn.
      // One left by an earlier key must survive.
      if (!had_message) record.repository.unusable.clear();
    } else {
      std::u16string path;
      if (find_program(context.system, command_line, path, kPathCapacity)) {
        if (quoted_path(path, result)) return true;
        mark_unusable(record, key, command_line, context, kTooLong);
        return false;
      }
      if (!has_space) {
        mark_unusable(record, key, command_line, context, u"was found neither in the plugin folder nor in PATH.");
        return false;
      }
    }
  }

  const CommandLineWords words = split_command_line(command_line);
  if (words.quote_open) {
    mark_unusable(record, key, command_line, context, u"has a quote that is not closed.");
    return false;
  }
  // White space or empty quotes alone get here. For arguments, zero words are accepted.
  if (program_required && words.word_count == 0) {
    mark_unusable(record, key, command_line, context, u"names no program.");
    return false;
  }
  if (words.backslash_outside_quotes) {
    if (program_required && !has_quote) {
      mark_unusable(record, key, command_line, context,
                    u"is neither an existing file nor a command line restic can split: it has a backslash outside "
                    u"quotes, where restic splits. Put paths in double quotes: "
                    u"\"C:\\Tools\\get-password.exe\" --name backup");
    } else {
      mark_unusable(record, key, command_line, context,
                    u"has a backslash outside quotes, where restic splits the command. Put paths in double quotes: "
                    u"\"C:\\Tools\\get-password.exe\" --name backup");
    }
    return false;
  }
  // A bare first word passes without a search; one with a separator or colon must be an absolute
  // path to an existing file.
  if (program_required && has_path_syntax(words.program)) {
    if (!is_absolute_path(words.program)) {
      mark_unusable(record, key, command_line, context,
                    u"starts with a program that depends on the current drive or folder. Use its full path, or a "
                    u"bare name found in PATH.");
      return false;
    }
    if (!context.system.is_file(words.program)) {
      mark_unusable(record, key, command_line, context, u"starts with a program that does not exist: %ls",
                    words.program.c_str());
      return false;
    }
  }
  result = command_line;
  return true;
}

void parse_option_key(SectionRecord& record, std::u16string_view key, std::u16string_view value, char16_t quote,
                      const SectionContext& context) {
  // An overlong key is ignored without a message.
  if (key.size() >= kNameCapacity) return;
  std::u16string name(key);
  // The name comparisons below rely on lower case. is_option_key has let only ASCII letters
  // through, so adding 32 is enough: S is 83, s is 115.
  for (char16_t& c : name)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  NameValueList& options = record.repository.options;
  // A refused option is not in the list, so a later occurrence is still checked, though the first
  // message stays.
  if (options.find(name)) return;
  if (value.empty()) {
    // Only blocks later occurrences; no -o is passed for it.
    (void)options.append(name, value);
    return;
  }
  if (!check_plain_value(record, key, value, context)) return;
  if (value.size() + 2 >= kPathCapacity) {
    mark_unusable(record, key, value, context, kTooLong);
    return;
  }
  std::u16string checked;
  if (name == u"rclone.program" || name == u"sftp.command") {
    if (!check_command_line(record, name, value, quote, context, true, checked)) return;
  } else if (name == u"rclone.args" || name == u"sftp.args") {
    if (!check_command_line(record, name, value, quote, context, false, checked)) return;
  } else {
    checked = with_quotes_put_back(value, quote);
  }
  if (!options.append(name, checked))
    mark_unusable(record, key, value, context, u"does not fit: the section's options are too long together.");
}

void parse_repository_key(SectionRecord& record, std::u16string_view key, std::u16string_view value,
                          char16_t quote, const SectionContext& context) {
  // No name in the table contains a dot, so testing for the option form first hides no known key.
  if (is_option_key(key)) {
    parse_option_key(record, key, value, quote, context);
    return;
  }
  size_t bit = 0;
  while (bit < std::size(kKnownKeys) && !iequals(kKnownKeys[bit].name, key)) ++bit;
  if (bit == std::size(kKnownKeys)) return;
  // Entry 0 gives 1, entry 1 gives 2, entry 2 gives 4. The table must not outgrow the 32 bits of
  // keys_seen.
  const uint32_t mask = uint32_t{1} << bit;
  if (record.keys_seen & mask) return;
  // Set before the value is looked at, so an empty or refused first occurrence blocks later ones
  // too.
  record.keys_seen |= mask;
  if (value.empty()) return;

  const KnownKey& known = kKnownKeys[bit];
  Repository& repository = record.repository;
  std::u16string stored;
  switch (known.kind) {
    case KeyKind::file:
      if (check_file_setting(record, known.name, value, context, stored, kPathCapacity))
        repository.PasswordFile = std::move(stored);
      return;
    case KeyKind::command:
      if (check_command_line(record, known.name, value, quote, context, true, stored))
        repository.PasswordCommand = std::move(stored);
      return;
    case KeyKind::plain_variable:
      if (!check_plain_value(record, known.name, value, context)) return;
      // Quotes removed by the reader stay off here; only commands and options get them back.
      stored.assign(value);
      break;
    case KeyKind::file_variable:
      if (!check_file_setting(record, known.name, value, context, stored, kPathCapacity)) return;
      break;
  }
  // append asks for name + value + 3 units: a=1 needs 5, counting the sign, its own NUL and the
  // final one.
  if (!repository.environment.append(known.name, stored))
    mark_unusable(record, known.name, value, context,
                  u"does not fit: the section's settings are too long together.");
}

void check_section(SectionRecord& record, const SectionContext& context) {
  Repository& repository = record.repository;
  // A refused setting left its field empty, so this rule fires only when both passed their own
  // checks.
  if (repository.PasswordFile.empty() || repository.PasswordCommand.empty()) return;
  // restic refuses every run given both, so the section is refused here, in the plug-in's words.
  mark_unusable(record, u"PasswordFile", repository.PasswordFile, context,
                u"is given together with PasswordCommand=%ls: restic takes only one of the two. Remove one of them.",
                shown_value(u"PasswordCommand", repository.PasswordCommand).c_str());
  // Cleared only now because the message reads both. This happens even if an earlier message was
  // kept.
  repository.PasswordFile.clear();
  repository.PasswordCommand.clear();
}

}  // namespace tarnwick
