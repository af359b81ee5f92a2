#include "config/shown_value.h"

#include <span>

#include "config/repository_section.h"
#include "support/text.h"

namespace tarnwick {
namespace {

// Settings whose values name a file, a region, a storage class, a number or
// a switch: nothing a password, key or token can hide in. Besides these, every
// *.connections option.
constexpr std::u16string_view kHarmless[] = {
    u"PasswordFile",
    u"AWS_SHARED_CREDENTIALS_FILE",
    u"AWS_DEFAULT_REGION",
    u"AWS_PROFILE",
    u"RESTIC_AWS_ASSUME_ROLE_REGION",
    u"RESTIC_AWS_ASSUME_ROLE_SESSION_NAME",
    u"gs.region",
    u"rclone.timeout",
    u"s3.bucket-lookup",
    u"s3.enable-restore",
    u"s3.layout",
    u"s3.list-objects-v1",
    u"s3.region",
    u"s3.restore-days",
    u"s3.restore-timeout",
    u"s3.restore-tier",
    u"s3.retries",
    u"s3.storage-class",
    u"s3.unsafe-anonymous-auth",
};
constexpr std::u16string_view kCommands[] = {u"PasswordCommand", u"sftp.command", u"rclone.program"};
constexpr std::u16string_view kConnections = u".connections";

[[nodiscard]] bool listed(std::u16string_view name, std::span<const std::u16string_view> list) {
  for (std::u16string_view known : list)
    if (iequals(name, known)) return true;
  return false;
}

// The program a command line starts: its quoted first word, or the text up to the first white space.
std::u16string_view program_of(std::u16string_view command) {
  if (command.starts_with(u'"') || command.starts_with(u'\'')) {
    size_t close = command.find(command[0], 1);
    if (close == std::u16string_view::npos) return {};  // the rest may be arguments
    return command.substr(1, close - 1);
  }
  size_t end = 0;
  while (end < command.size() && !is_unicode_space(command[end])) ++end;
  return command.substr(0, end);
}

}  // namespace

std::u16string shown_value(std::u16string_view name, std::u16string_view value) {
  if (listed(name, kHarmless) ||
      (name.size() > kConnections.size() && iequals(name.substr(name.size() - kConnections.size()), kConnections)))
    return std::u16string(value);
  std::u16string shown = format_u16(u"<%u characters", static_cast<unsigned>(value.size()));
  if (listed(name, kCommands)) {
    std::u16string_view program = program_of(value);
    if (!program.empty()) shown += u", program " + std::u16string(program);
  }
  return shown + u">";
}

std::u16string shown_entry(std::u16string_view entry) {
  size_t equals = entry.find(u'=');
  if (equals == std::u16string_view::npos) return std::u16string(entry);
  return std::u16string(entry.substr(0, equals + 1)) + shown_value(entry.substr(0, equals), entry.substr(equals + 1));
}

}  // namespace tarnwick
