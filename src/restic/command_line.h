// Command lines and environment blocks for restic (portable).
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "restic/restic_types.h"

namespace tarnwick {

// `text` in double quotes, by the rules Windows' C runtime uses to split a
// command line, so that restic receives it unchanged. Null when out of memory.
[[nodiscard]] std::optional<std::u16string> quote_argument(std::u16string_view text) noexcept;

// `-o "<entry>" ` for every usable `options` entry (key=value with a value).
[[nodiscard]] std::optional<std::u16string> build_option_arguments(const RepositoryAccess& access) noexcept;

// True when the inherited AWS_* and MINIO_* variables are left out: for s3:
// locations and repositories whose section gives S3 settings of its own.
[[nodiscard]] bool s3_filter_on(const RepositoryAccess& access) noexcept;

// A Unicode environment block that holds secrets in clear: zeroed over its
// whole size when it goes away.
class EnvironmentBlock {
 public:
  EnvironmentBlock() = default;
  ~EnvironmentBlock() { wipe(); }
  EnvironmentBlock(const EnvironmentBlock&) = delete;
  EnvironmentBlock& operator=(const EnvironmentBlock&) = delete;

  const char16_t* data() const { return data_.get(); }
  char16_t* data() { return data_.get(); }
  // Characters, the terminating empty entry included.
  size_t length() const { return length_; }
  void wipe() noexcept;
  // Wipes and frees the block.
  void clear() noexcept;

 private:
  friend bool build_restic_environment(const RepositoryAccess&, const char16_t*, EnvironmentBlock&) noexcept;
  std::unique_ptr<char16_t[]> data_;
  size_t length_ = 0;
  size_t capacity_ = 0;
};

// The host's `inherited` block (NUL-separated entries ended by an empty one;
// null counts as empty) without the variables restic must not inherit (all
// RESTIC_* but RESTIC_CACHE_DIR and RESTIC_CACERT; AWS_* and MINIO_* when
// s3_filter_on), then the repository's own. False when out of memory.
[[nodiscard]] bool build_restic_environment(const RepositoryAccess& access, const char16_t* inherited,
                                            EnvironmentBlock& block) noexcept;

}  // namespace tarnwick
