// Reading restic's output (portable): line splitting for the capture, the S3
// refusal scan, exit-code classes, messages, the log blocks' lines, and the
// small parsers of the commands.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "restic/restic_types.h"

namespace tarnwick {

inline constexpr size_t kPipePassLimit = 1048576;    // per pipe and polling pass
inline constexpr size_t kPipeReadSize = 65536;       // one read from a pipe
inline constexpr size_t kStderrKept = 1048576;       // stderr kept for messages and the log
inline constexpr size_t kStderrScratchSize = 4096;   // reads of stderr beyond what is kept
inline constexpr size_t kMaxLineLength = 16777216;   // one stdout line with a line sink
inline constexpr size_t kMaxCollected = 16777214;    // collect sink: text + line feed + NUL <= 16 MiB

// 0 → OK, 10 → repository not found, 11 → locked, 12 → wrong password, else restic failed.
[[nodiscard]] ResticStatus classify_exit_code(uint32_t exit_code) noexcept;

// Hands every complete line at the front of `pending` to the control's line
// sink and removes it; with `final` also a last line without a line feed.
// The sink's first non-zero answer is returned; 8 for a line longer than
// kMaxLineLength, complete or not.
[[nodiscard]] ResticStatus deliver_lines(std::string& pending, const RunControl& control, bool final) noexcept;

struct StderrScan {
  size_t position = 0;  // complete lines before this offset have been examined
  RetryNotice retry_notice = nullptr;
  void* retry_context = nullptr;
  char refusal[512] = {};  // UTF-8, what the storage said
  std::string_view hidden;  // UTF-8 user information of the location, masked in every line
  std::string line;  // the line being examined, masked
};

inline constexpr size_t kUserInfoCapacity = 3 * 1024 + 1;  // UTF-8 of a location's user information

// The user information of a repository location (see url_user_info) as UTF-8
// in `out`; its length, 0 when there is none or it does not fit.
size_t location_user_info(const char16_t* location, char* out, size_t capacity) noexcept;

// "The storage refused the credentials: %ls" with what the storage said.
void refusal_message(const StderrScan& scan, char16_t* message, size_t capacity) noexcept;

// "restic printed more than N MiB, ..." for a run stopped at its output bound.
void output_limit_message(size_t limit, char16_t* message, size_t capacity) noexcept;

// Examines the complete stderr lines after the scan position; true when a
// retried S3 request was refused (the text in scan.refusal).
[[nodiscard]] bool scan_stderr_for_refusal(std::string_view stderr_data, StderrScan& scan) noexcept;

// The first non-empty "message" member of a JSON object line in `text`, with
// the user information `hidden` masked (mask_user_info) once more after the
// JSON escapes are undone.
[[nodiscard]] bool first_json_message(std::string_view text, char16_t* message, size_t capacity,
                                      std::string_view hidden = {}) noexcept;

// The message of a run that ended with a non-zero exit code: a JSON message
// on stderr, then on stdout, else the start of stderr (or stdout) as text.
void failed_run_message(std::string_view stderr_data, std::string_view stdout_data, char16_t* message,
                        size_t capacity, std::string_view hidden = {}) noexcept;

// The first 511 bytes of `text` (cut at a character start), without trailing
// carriage returns and line feeds.
void raw_text_message(std::string_view text, char16_t* message, size_t capacity) noexcept;

// The lines of the two log blocks around a run (without the log prefix).
std::vector<std::u16string> run_log_lines(const char16_t* command_line, const RepositoryAccess* access);
std::vector<std::u16string> result_log_lines(ResticStatus status, bool ended_on_its_own, uint32_t exit_code,
                                             uint64_t elapsed_ms, std::string_view stderr_data);

// `version --json` output → major * 1000000 + minor * 1000 + patch.
[[nodiscard]] bool parse_restic_version(std::string_view output, uint32_t* version) noexcept;
// restic's stdout as a one-line message: CR and LF become blanks.
void output_as_message(std::string_view output, char16_t* message, size_t capacity) noexcept;
// `cat config --json` output → the 64-character id (65 bytes with the NUL).
[[nodiscard]] bool parse_repository_id(std::string_view output, char* id) noexcept;

// A line sink that keeps every line followed by a line feed, up to 16 MiB.
struct CollectedText {
  std::string text;
};
[[nodiscard]] ResticStatus collect_line(const char* line, size_t length, void* context) noexcept;

}  // namespace tarnwick
