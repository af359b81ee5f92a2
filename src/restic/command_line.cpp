#include "restic/command_line.h"

#include <algorithm>
#include <new>

#include "support/secret_buffer.h"
#include "support/text.h"

namespace tarnwick {
namespace {

// Calls `f` for each entry of a NUL-separated list ended by an empty entry.
template <typename F>
void for_each_entry(const char16_t* list, F f) {
  if (!list) return;
  while (*list) {
    std::u16string_view entry(list);
    f(entry);
    list += entry.size() + 1;
  }
}

// restic reads the value of -o as a comma-separated list (CSV).
[[nodiscard]] bool needs_csv_quotes(std::u16string_view entry) {
  return entry.find_first_of(u"\",\r\n") != std::u16string_view::npos;
}

std::u16string csv_quote(std::u16string_view entry) {
  std::u16string out(1, u'"');
  for (char16_t c : entry) {
    if (c == u'"') out += u'"';
    out += c;
  }
  out += u'"';
  return out;
}

// Inherited variables must not change what a repository shows, nor hand
// credentials meant for one storage to another. restic's own name the
// repository and password (the INI file does), filter or break its results
// (RESTIC_HOST, RESTIC_FEATURES, RESTIC_COMPRESSION) or are credentials that
// nothing ties to one server (RESTIC_REST_*, RESTIC_TLS_CLIENT_CERT): only the
// cache folder and the certificates to trust pass. A list of what passes,
// because newer restic versions add variables.
constexpr std::u16string_view kResticPrefix = u"RESTIC_";
constexpr std::u16string_view kResticKept[] = {u"RESTIC_CACHE_DIR=", u"RESTIC_CACERT="};
// S3 credentials: an s3: location names its own server, so inherited ones may
// be meant for another; a repository gives its own in its section.
constexpr std::u16string_view kS3Prefixes[] = {u"AWS_", u"MINIO_"};

[[nodiscard]] bool left_out(std::u16string_view entry, bool s3_filter) {
  if (istarts_with(entry, kResticPrefix)) {
    for (auto kept : kResticKept)
      if (istarts_with(entry, kept)) return false;
    return true;
  }
  if (s3_filter)
    for (auto prefix : kS3Prefixes)
      if (istarts_with(entry, prefix)) return true;
  return false;
}

struct AddedVariable {
  std::u16string_view name;
  const char16_t* value;
};

// restic picks the storage by the text before the first colon, in this case.
[[nodiscard]] bool is_s3_location(const RepositoryAccess& access) {
  return access.repository && std::u16string_view(access.repository).starts_with(u"s3:");
}

// restic's S3 library looks for a key, when none is given in the environment,
// in the user's profile: the AWS credentials file (%USERPROFILE%\.aws\credentials,
// profile "default", which may also name a program to run) and the MinIO
// client's configuration (%USERPROFILE%\mc\config.json). Those keys are
// meant for whatever server the user set them up for, not for the one an s3:
// location names, so both files are pointed at the null device unless the
// section asks for an AWS profile by name or file.
constexpr char16_t kNoFile[] = u"NUL";
constexpr std::u16string_view kProfileChoices[] = {u"AWS_PROFILE=", u"AWS_SHARED_CREDENTIALS_FILE="};

[[nodiscard]] bool section_names_aws_profile(const RepositoryAccess& access) {
  bool named = false;
  for_each_entry(access.environment, [&](std::u16string_view entry) {
    for (auto choice : kProfileChoices) named = named || istarts_with(entry, choice);
  });
  return named;
}

}  // namespace

std::optional<std::u16string> quote_argument(std::u16string_view text) noexcept {
  try {
    std::u16string out;
    out.reserve(2 * text.size() + 3);
    out += u'"';
    size_t backslashes = 0;
    for (char16_t c : text) {
      if (c == u'\\') {
        ++backslashes;
        continue;
      }
      // Backslashes count only before a quote; double them and escape the quote.
      out.append(c == u'"' ? 2 * backslashes + 1 : backslashes, u'\\');
      backslashes = 0;
      out += c;
    }
    out.append(2 * backslashes, u'\\');  // keep the closing quote a quote
    out += u'"';
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<std::u16string> build_option_arguments(const RepositoryAccess& access) noexcept {
  try {
    std::u16string out;
    bool failed = false;
    for_each_entry(access.options, [&](std::u16string_view entry) {
      size_t equals = entry.find(u'=');
      if (failed || equals == std::u16string_view::npos || equals + 1 == entry.size()) return;
      auto quoted = needs_csv_quotes(entry) ? quote_argument(csv_quote(entry)) : quote_argument(entry);
      if (!quoted) {
        failed = true;
        return;
      }
      out += u"-o ";
      out += *quoted;
      out += u' ';
    });
    if (failed) return std::nullopt;
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

bool s3_filter_on(const RepositoryAccess& access) noexcept {
  return is_s3_location(access) || has_text(access.environment) || has_text(access.secret_access_key);
}

void EnvironmentBlock::wipe() noexcept {
  if (data_) secure_zero(data_.get(), capacity_ * sizeof(char16_t));
}

void EnvironmentBlock::clear() noexcept {
  wipe();
  data_.reset();
  length_ = capacity_ = 0;
}

bool build_restic_environment(const RepositoryAccess& access, const char16_t* inherited,
                              EnvironmentBlock& block) noexcept {
  block.clear();
  const bool s3_filter = s3_filter_on(access);
  const bool s3 = is_s3_location(access);
  const AddedVariable added[] = {
      {u"RESTIC_REPOSITORY", access.repository},
      {u"RESTIC_PASSWORD", access.password},
      {u"RESTIC_PASSWORD_FILE", access.password_file},
      {u"RESTIC_PASSWORD_COMMAND", access.password_command},
      {u"AWS_SECRET_ACCESS_KEY", access.secret_access_key},
      {u"AWS_SHARED_CREDENTIALS_FILE", s3 && !section_names_aws_profile(access) ? kNoFile : nullptr},
      {u"MINIO_SHARED_CREDENTIALS_FILE", s3 ? kNoFile : nullptr},
  };

  // The size first, so that the secrets are written into their final place
  // once and never into a buffer that is later moved and left behind.
  size_t size = 1;
  for_each_entry(inherited, [&](std::u16string_view entry) { size += entry.size() + 1; });
  for (const auto& variable : added)
    if (has_text(variable.value)) size += variable.name.size() + 1 + u16_length(variable.value) + 1;
  for_each_entry(access.environment, [&](std::u16string_view entry) { size += entry.size() + 1; });

  std::unique_ptr<char16_t[]> data(new (std::nothrow) char16_t[size]);
  if (!data) return false;
  char16_t* out = data.get();
  auto put = [&out](std::u16string_view text) {
    text.copy(out, text.size());
    out += text.size();
  };
  for_each_entry(inherited, [&](std::u16string_view entry) {
    if (left_out(entry, s3_filter)) return;
    put(entry);
    *out++ = 0;
  });
  for (const auto& variable : added) {
    if (!has_text(variable.value)) continue;
    put(variable.name);
    *out++ = u'=';
    put(variable.value);
    *out++ = 0;
  }
  for_each_entry(access.environment, [&](std::u16string_view entry) {
    put(entry);
    *out++ = 0;
  });
  *out++ = 0;
  block.length_ = static_cast<size_t>(out - data.get());
  std::fill(out, data.get() + size, u'\0');  // room the left-out entries did not use
  block.capacity_ = size;
  block.data_ = std::move(data);
  return true;
}

}  // namespace tarnwick
