/*
 * Turns restic's JSON output, one line at a time, into changes to a RestoreProgress, and escapes a
 * path for use as an include pattern. The message type picks which members are read, and a counter
 * whose member cannot be read keeps its value. Nothing is remembered between lines except the
 * progress record itself.
 */
#include "restic/restore_output.h"

#include "support/json_reader.h"

#include <algorithm>

namespace tarnwick {
namespace {

std::string item_path(const char* item) {
  std::string path(item);
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace

void read_restore_line(std::string_view line, RestoreProgress& progress) {
  if (line.empty() || line.front() != '{') return;
  JsonDocumentPtr document = json_parse_owned(line.data(), line.size());
  if (!document) return;
  const JsonValue* root = json_root(document.get());
  const char* type = json_string(json_member(root, "message_type"));
  if (!type) return;
  std::string_view kind(type);
  if (kind == "status" || kind == "summary") {
    uint64_t value = 0;
    if (json_uint64(json_member(root, "total_bytes"), &value)) progress.bytes_total = value;
    // A status line may trail the files already named complete: with 500 bytes done, a report of
    // 300 leaves 500.
    if (json_uint64(json_member(root, "bytes_restored"), &value)) progress.bytes_done = std::max(progress.bytes_done, value);
    if (kind == "summary") progress.summary = true;
  } else if (kind == "verbose_status") {
    const char* action = json_string(json_member(root, "action"));
    const char* item = json_string(json_member(root, "item"));
    uint64_t size = 0;
    if (!action || !item || std::string_view(action) != "restored") return;
    progress.restored.push_back(item_path(item));
    // Summed apart from bytes_done, which may already include these bytes from a status line:
    // after a status of 700, completed files of 400 and 500 give 700, then 900.
    if (json_uint64(json_member(root, "size"), &size)) progress.bytes_completed += size;
    progress.bytes_done = std::max(progress.bytes_done, progress.bytes_completed);
  } else if (kind == "error") {
    const char* item = json_string(json_member(root, "item"));
    const char* message = json_string(json_member(json_member(root, "error"), "message"));
    if (item) progress.failed.push_back(item_path(item));
    if (progress.first_error.empty() && message) progress.first_error = message;
  }
}

std::string restore_include_pattern(std::string_view path) {
  std::string pattern;
  pattern.reserve(path.size() + 8);
  for (char c : path) {
    // "a[1]*" becomes "a[[]1][*]"; a "]" with no open class before it is literal.
    if (c == '*' || c == '?' || c == '[' || c == '$') {
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

}  // namespace tarnwick
