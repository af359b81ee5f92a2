/*
 * Turns restic's raw output and exit code into statuses, messages for the host and log lines.
 * While restic runs, deliver_lines cuts stdout into lines for a sink such as collect_line, and
 * scan_stderr_for_refusal goes through stderr for retry notices and refused credentials; both keep
 * their place between calls in state the caller holds. Once it has ended, classify_exit_code gives
 * the status, the message functions pick the text to show, and the parsers read the version or
 * repository id. User information in URLs is masked before a text is cut or shown, because a cut
 * can remove the "@" that the masking looks for.
 */
#include "restic/output.h"

#include <cstring>
#include <new>
#include <optional>

#include "config/shown_value.h"
#include "restic/command_line.h"
#include "support/json_reader.h"
#include "support/mask.h"
#include "support/secret_buffer.h"
#include "support/text.h"

namespace tarnwick {
namespace {

constexpr std::string_view kRetryPhrase = " returned error, retrying after ";
// What an S3 storage says when it refuses the signature, the key or the token.
constexpr std::string_view kRefusals[] = {
    "The request signature we calculated does not match",
    "Access Key Id you provided does not exist",
    "The provided token has expired",
    "The provided token is malformed or otherwise invalid",
    "The security token included in the request is invalid",
    "SignatureDoesNotMatch",
    "InvalidAccessKeyId",
};

// Length bounds in bytes, each leaving room for a terminating NUL: a scanned stderr line, a raw
// message, and the stderr put in the log. kLoggedStderrUnits counts UTF-16 units of the joined log
// text instead, which a last " | " may overrun by two units.
constexpr size_t kScanLineBytes = 1023;
constexpr size_t kMessageBytes = 511;
constexpr size_t kLoggedStderrBytes = 1919;
constexpr size_t kLoggedStderrUnits = 1916;

void trim_line_breaks(char16_t* text) {
  size_t n = u16_length(text);
  while (n > 0 && (text[n - 1] == u'\r' || text[n - 1] == u'\n')) text[--n] = 0;
}

// The command line with each -o option's value as shown_value shows it: the
// options stand right behind the quoted program, as build_option_arguments made them.
std::u16string shown_command_line(std::u16string_view command_line, const RepositoryAccess& access) {
  // Built again from the same access, so the text matches what was put into the command line and
  // can be found and replaced as one piece.
  std::optional<std::u16string> options = build_option_arguments(access);
  if (!options || options->empty()) return std::u16string(command_line);
  size_t at = command_line.find(*options);
  if (at == std::u16string_view::npos) return u"(a command line with options)";  // never shown unmasked
  std::u16string shown;
  for (const char16_t* entry = access.options; entry && *entry; entry += u16_length(entry) + 1) {
    std::u16string_view text(entry);
    if (text.find(u'=') + 1 < text.size()) shown += u"-o " + shown_entry(text) + u" ";
  }
  return std::u16string(command_line.substr(0, at)) + shown + std::u16string(command_line.substr(at + options->size()));
}

}  // namespace

// restic_failed is the catch-all, exit code 1 included; dump then looks into stderr for a narrower
// status.
ResticStatus classify_exit_code(uint32_t exit_code) noexcept {
  switch (exit_code) {
    case 0: return ResticStatus::ok;
    case 10: return ResticStatus::repository_not_found;
    case 11: return ResticStatus::repository_locked;
    case 12: return ResticStatus::wrong_password;
    default: return ResticStatus::restic_failed;
  }
}

// Hands each complete line in `pending` to the sink without its line feed and keeps the unfinished
// rest for the next call: "ab\ncd" delivers "ab" and leaves "cd", which goes out only when more
// input completes it or `final` is set. A carriage return stays in the line. A sink status other
// than ok stops the delivery and is returned.
ResticStatus deliver_lines(std::string& pending, const RunControl& control, bool final) noexcept {
  size_t start = 0;
  ResticStatus status = ResticStatus::ok;
  while (status == ResticStatus::ok) {
    size_t end = pending.find('\n', start);
    if (end == std::string::npos) break;
    if (end - start > kMaxLineLength) {  // however the reads fell, a line this long is refused
      status = ResticStatus::unexpected_output;
      break;
    }
    status = control.line_sink(pending.data() + start, end - start, control.line_context);
    start = end + 1;
  }
  if (status == ResticStatus::ok && final && start < pending.size()) {
    status = control.line_sink(pending.data() + start, pending.size() - start, control.line_context);
    start = pending.size();
  }
  // Erased once per call rather than once per line, so a large read with many lines does not move
  // the rest again and again. A line the sink rejected is gone too, since `start` has already
  // passed it.
  pending.erase(0, start);
  // Without this check, output that never contains a line feed would make `pending` grow without
  // end.
  if (status == ResticStatus::ok && pending.size() > kMaxLineLength) status = ResticStatus::unexpected_output;
  return status;
}

// Looks at each complete line once and returns true at the first refusal, leaving its text in
// scan.refusal. scan.position is an offset into `stderr_data`, so between calls the caller may
// only append; dump masks that buffer only after its last scan. A line without its line feed yet
// waits for a later call.
bool scan_stderr_for_refusal(std::string_view stderr_data, StderrScan& scan) noexcept {
  while (scan.position < stderr_data.size()) {
    size_t end = stderr_data.find('\n', scan.position);
    if (end == std::string_view::npos) return false;
    std::string_view whole = stderr_data.substr(scan.position, end - scan.position);
    scan.position = end + 1;

    // Masked whole, then cut: user information across the cut has no "@" behind it in the cut line.
    std::string& line = scan.line;
    try {
      line.assign(whole);
    } catch (const std::bad_alloc&) {
      // The position has already moved on, so this line is skipped for good and the scan cannot
      // loop on it.
      continue;  // the notice is not worth an unmasked line
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    mask_user_info(line, scan.hidden);
    line.resize(utf8_cut_length(line, kScanLineBytes));
    std::string_view text(line);
    size_t phrase = text.find(kRetryPhrase);
    if (phrase == std::string_view::npos) continue;
    if (scan.retry_notice) scan.retry_notice(line.c_str(), scan.retry_context);

    // Only the part from the retry phrase on is searched, so a file name earlier in the line
    // cannot pass for a refusal. With " returned error, retrying after 1s: The provided token has
    // expired", the text behind the first ": " is kept.
    std::string_view tail = text.substr(phrase);
    for (auto refusal : kRefusals) {
      if (tail.find(refusal) == std::string_view::npos) continue;
      size_t colon = tail.find(": ");
      std::string_view said = colon == std::string_view::npos ? tail : tail.substr(colon + 2);
      said = said.substr(0, utf8_cut_length(said, sizeof scan.refusal - 1));
      said.copy(scan.refusal, said.size());
      scan.refusal[said.size()] = 0;
      return true;
    }
  }
  return false;
}

// Gives the user information of a repository URL in UTF-8 and returns its length without the NUL.
// No user information, a null location and a failed conversion all give an empty string and 0.
size_t location_user_info(const char16_t* location, char* out, size_t capacity) noexcept {
  if (!out || capacity == 0) return 0;
  std::u16string_view info = url_user_info(location ? location : u"");
  std::ptrdiff_t n = info.empty() ? 0 : utf16_to_utf8(info, out, capacity);
  if (n < 0) n = 0;
  out[n] = 0;
  return static_cast<size_t>(n);
}

void refusal_message(const StderrScan& scan, char16_t* message, size_t capacity) noexcept {
  std::string_view said(scan.refusal);
  // 511 bytes of UTF-8 never become more than 511 UTF-16 units, so the text and its NUL fit.
  char16_t text[512];
  utf8_to_utf16_lossy(said.substr(0, utf8_cut_length(said, 511)), text, 512);
  format_to(message, capacity, u"The storage refused the credentials: %ls", text);
}

void output_limit_message(size_t limit, char16_t* message, size_t capacity) noexcept {
  if (!message || capacity == 0) return;
  // From 1 MiB up the limit is shown in whole MiB, rounded down: 256 << 20 reads "256 MiB", while
  // 4096 stays "4096 bytes".
  bool mib = limit >= (1u << 20);
  format_to(message, capacity, u"restic printed more than %llu %ls, far more than this command ever needs; it was stopped.",
            static_cast<unsigned long long>(mib ? limit >> 20 : limit), mib ? u"MiB" : u"bytes");
}

// Takes the first line that is a JSON object with a non-empty "message" and passes over everything
// else, plain text and broken JSON included. True means such a line was found, even if `message`
// is null or stays empty for lack of memory.
bool first_json_message(std::string_view text, char16_t* message, size_t capacity, std::string_view hidden) noexcept {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() != '{') continue;
    JsonDocumentPtr document = json_parse_owned(line.data(), line.size());
    if (!document) continue;
    const JsonValue* root = json_root(document.get());
    if (!root || root->kind != JsonKind::object) continue;
    const char* member = json_string(json_member(root, "message"));
    if (!member || !*member) continue;
    if (message && capacity > 0) {
      // Decoded, the text may show the user information in a form the masking of the raw line missed.
      message[0] = 0;  // without memory: no message rather than an unmasked one
      try {
        std::string decoded(member);
        mask_user_info(decoded, hidden);
        utf8_to_utf16_lossy(decoded, message, capacity);
        secure_zero(decoded.data(), decoded.size());
      } catch (const std::bad_alloc&) {
      }
      trim_line_breaks(message);  // restic ends its JSON messages with a line feed
    }
    return true;
  }
  return false;
}

// Masks nothing itself, so the text must come in masked, as dump does with stderr before calling
// it.
void raw_text_message(std::string_view text, char16_t* message, size_t capacity) noexcept {
  if (!message || capacity == 0) return;
  utf8_to_utf16_lossy(text.substr(0, utf8_cut_length(text, kMessageBytes)), message, capacity);
  trim_line_breaks(message);
}

void failed_run_message(std::string_view stderr_data, std::string_view stdout_data, char16_t* message,
                        size_t capacity, std::string_view hidden) noexcept {
  // stderr comes first because restic reports errors there; stdout's raw text serves only when
  // stderr is empty.
  if (first_json_message(stderr_data, message, capacity, hidden)) return;
  if (first_json_message(stdout_data, message, capacity, hidden)) return;
  raw_text_message(stderr_data.empty() ? stdout_data : stderr_data, message, capacity);
}

// Describes a run for the log before it starts. Passwords and the secret key appear only as a
// character count, and other values that may hold secrets go through shown_value, shown_entry or
// mask_url_credentials; a new field needs the same care. May throw std::bad_alloc.
std::vector<std::u16string> run_log_lines(const char16_t* command_line, const RepositoryAccess* access) {
  std::vector<std::u16string> lines;
  RepositoryAccess none;
  const RepositoryAccess& a = access ? *access : none;
  lines.push_back(u"restic run: " + shown_command_line(command_line ? command_line : u"", a));
  char16_t location[1024] = u"(none)";
  if (has_text(a.repository)) mask_url_credentials(a.repository, location, 1024);
  if (has_text(a.password))
    lines.push_back(format_u16(u"  repository: %ls; password: %u characters", location,
                               static_cast<unsigned>(u16_length(a.password))));
  else
    lines.push_back(format_u16(u"  repository: %ls", location));
  if (has_text(a.password_file)) lines.push_back(format_u16(u"  RESTIC_PASSWORD_FILE: %ls", a.password_file));
  if (has_text(a.password_command))
    lines.push_back(u"  RESTIC_PASSWORD_COMMAND: " + shown_value(u"PasswordCommand", a.password_command));
  // The entries lie back to back, each ended by a NUL, and an empty one ends the list; the + 1
  // steps over the NUL.
  for (const char16_t* entry = a.environment; entry && *entry; entry += u16_length(entry) + 1)
    lines.push_back(u"  " + shown_entry(entry));
  if (has_text(a.secret_access_key))
    lines.push_back(format_u16(u"  AWS_SECRET_ACCESS_KEY: %u characters",
                               static_cast<unsigned>(u16_length(a.secret_access_key))));
  if (s3_filter_on(a)) lines.push_back(u"  (inherited AWS_*, MINIO_*, RESTIC_AWS_* variables left out)");
  return lines;
}

std::vector<std::u16string> result_log_lines(ResticStatus status, bool ended_on_its_own, uint32_t exit_code,
                                             uint64_t elapsed_ms, std::string_view stderr_data) {
  std::vector<std::u16string> lines;
  auto name = status_name(status);
  // A process that was stopped has no exit code of its own, so that line leaves it out.
  if (ended_on_its_own)
    lines.push_back(format_u16(u"  exit code %lu after %llu ms: %hs", static_cast<unsigned long>(exit_code),
                               static_cast<unsigned long long>(elapsed_ms), name));
  else
    lines.push_back(format_u16(u"  ended after %llu ms: %hs", static_cast<unsigned long long>(elapsed_ms), name));
  if (stderr_data.empty()) return lines;

  char16_t converted[kLoggedStderrBytes + 1];
  size_t n = utf8_to_utf16_lossy(stderr_data.substr(0, utf8_cut_length(stderr_data, kLoggedStderrBytes)),
                                 converted, sizeof converted / sizeof converted[0]);
  std::u16string joined;
  // Puts stderr on one log line: "a\r\nb\n" becomes "a | b". A line feed gives a separator only if
  // some text still follows, so trailing breaks leave none.
  for (size_t i = 0; i < n && joined.size() < kLoggedStderrUnits; ++i) {
    char16_t c = converted[i];
    if (c == u'\r') continue;
    if (c == u'\n') {
      bool more = false;
      for (size_t j = i + 1; j < n && !more; ++j) more = converted[j] != u'\r' && converted[j] != u'\n';
      if (more) joined += u" | ";
      continue;
    }
    joined += c;
  }
  lines.push_back(u"  stderr: " + joined);
  return lines;
}

// Leaves `*version` untouched on failure. "0.18.0" gives 0 * 1000000 + 18 * 1000 + 0 = 18000;
// whatever follows the third number, such as "-dev", is ignored.
bool parse_restic_version(std::string_view output, uint32_t* version) noexcept {
  JsonDocumentPtr document = json_parse_owned(output.data(), output.size());
  if (!document) return false;
  const JsonValue* root = json_root(document.get());
  if (!root || root->kind != JsonKind::object) return false;
  const char* type = json_string(json_member(root, "message_type"));
  const char* text = json_string(json_member(root, "version"));
  if (!type || std::strcmp(type, "version") != 0 || !text) return false;

  uint32_t parts[3];
  for (int i = 0; i < 3; ++i) {
    if (*text < '0' || *text > '9') return false;
    // The digit loop stops once the value reaches 100000, so a long run of digits cannot overflow.
    // Parts of 1000 or more are then refused, as they would spill into the next higher part and
    // break the ordering of versions.
    uint32_t value = 0;
    while (*text >= '0' && *text <= '9' && value < 100000) value = value * 10 + static_cast<uint32_t>(*text++ - '0');
    if (value >= 1000) return false;
    parts[i] = value;
    if (i < 2 && *text++ != '.') return false;
  }
  *version = parts[0] * 1000000 + parts[1] * 1000 + parts[2];
  return true;
}

void output_as_message(std::string_view output, char16_t* message, size_t capacity) noexcept {
  if (!message || capacity == 0) return;
  utf8_to_utf16_lossy(output, message, capacity);
  for (char16_t* p = message; *p; ++p)
    if (*p == u'\r' || *p == u'\n') *p = u' ';
}

// Accepts just 64 lowercase hexadecimal digits and writes to `id` only then; `id` must hold 65
// bytes, the NUL included.
bool parse_repository_id(std::string_view output, char* id) noexcept {
  JsonDocumentPtr document = json_parse_owned(output.data(), output.size());
  if (!document) return false;
  const JsonValue* root = json_root(document.get());
  if (!root || root->kind != JsonKind::object) return false;
  const char* text = json_string(json_member(root, "id"));
  if (!text || std::strlen(text) != 64) return false;
  for (const char* p = text; *p; ++p)
    if (!std::strchr("0123456789abcdef", *p)) return false;
  std::memcpy(id, text, 65);
  return true;
}

// A line sink that gathers the output in a CollectedText, putting back the line feed that
// deliver_lines cuts off. Passing kMaxCollected is reported as out_of_memory, like a failed
// allocation.
ResticStatus collect_line(const char* line, size_t length, void* context) noexcept {
  auto& text = static_cast<CollectedText*>(context)->text;
  // The first test keeps the subtraction in the second from wrapping around.
  if (length > kMaxCollected || text.size() > kMaxCollected - length) return ResticStatus::out_of_memory;
  try {
    size_t needed = text.size() + length + 2;  // the line feed and the NUL
    // Grows by doubling, so that many short lines cause few reallocations: from a capacity of
    // 4095, a line that no longer fits leads to reserve(8191), which is 8192 bytes with the NUL.
    // The appends below then need no allocation, so a failure leaves the collected text as it was.
    if (text.capacity() + 1 < needed) {
      size_t capacity = text.capacity() < 4096 ? 4096 : text.capacity() + 1;
      while (capacity < needed) capacity *= 2;
      text.reserve(capacity - 1);  // std::string keeps its NUL beyond capacity()
    }
    text.append(line, length);
    text += '\n';
    return ResticStatus::ok;
  } catch (const std::bad_alloc&) {
    return ResticStatus::out_of_memory;
  }
}

}  // namespace tarnwick
