// The checks of a [Repository: alias] section: password file and command,
// AWS variables and restic -o options. A failed check stores nothing and makes
// the repository unusable with one message naming key, value (unless it may
// hold a secret), section and file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config_system.h"
#include "config/settings.h"

namespace tarnwick {

// All [Repository: alias] sections of one alias, gathered while parsing.
struct SectionRecord {
  Repository repository;   // alias as written in the first header
  uint32_t keys_seen = 0;  // one bit per known key, in table order
};

// Where the checks find the file, the plug-in folder and the file system.
struct SectionContext {
  const Settings& settings;  // ini_path is quoted in the messages
  const ConfigSystem& system;
};

// How restic would split a command line (double and single quotes, a
// backslash protecting the next character, white space and unquoted
// backslashes ending words).
struct CommandLineWords {
  size_t word_count = 0;
  std::u16string program;  // the first word, at most 1023 characters
  bool quote_open = false;
  bool backslash_outside_quotes = false;
};
[[nodiscard]] CommandLineWords split_command_line(std::u16string_view command_line);
// White space in the Unicode sense, as restic splits.
[[nodiscard]] bool is_unicode_space(char16_t c) noexcept;

void parse_repository_key(SectionRecord& record, std::u16string_view key, std::u16string_view value,
                          char16_t quote, const SectionContext& context);
// The checks of a section as a whole, once all its keys are read: a password
// file together with a password command makes the repository unusable.
void check_section(SectionRecord& record, const SectionContext& context);
// Keeps the first problem only: "key=value (set in [Repository: alias] of file) " + detail, the value
// as shown_value shows it.
void mark_unusable(SectionRecord& record, std::u16string_view key, std::u16string_view value,
                   const SectionContext& context, const char16_t* detail_format, ...);
[[nodiscard]] bool check_file_setting(SectionRecord& record, std::u16string_view key, std::u16string_view value,
                                      const SectionContext& context, std::u16string& path, size_t capacity);
[[nodiscard]] bool check_command_line(SectionRecord& record, std::u16string_view key, std::u16string_view value,
                                      char16_t quote, const SectionContext& context, bool program_required,
                                      std::u16string& command_line);
[[nodiscard]] bool check_plain_value(SectionRecord& record, std::u16string_view key, std::u16string_view value,
                                     const SectionContext& context);
void parse_option_key(SectionRecord& record, std::u16string_view key, std::u16string_view value, char16_t quote,
                      const SectionContext& context);

}  // namespace tarnwick
