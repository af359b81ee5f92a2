#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {

// The user information of a location: what lies between "://" and the last
// "@" behind it; empty when the location has none.
std::u16string_view url_user_info(std::u16string_view location) noexcept;

// Copies `text`; when it holds "://" and an "@" behind it, the user
// information between them is replaced by "***" (up to the last "@"). The
// values of an rclone connection string ("rclone::s3,key=value:path") become
// "***" too.
void mask_url_credentials(const char16_t* text, char16_t* out, size_t capacity);

// Masks, in place, the user information of a location wherever a location in
// `text` carries it: right behind a "//" and followed by "@". `user_info` is
// the UTF-8 user information as configured (see url_user_info). It is found
// however restic wrote it: as configured, percent-decoded, percent-encoded in
// either letter case, JSON-escaped, Go-quoted or both, and also as Go's
// "user:***" with the password already hidden. The whole user information
// becomes "***" (fewer stars when it was shorter, so the text never grows);
// the same text elsewhere, outside a location, stays. What Go's URL parser
// quotes of a broken location ('invalid port ":..."', 'invalid URL escape
// "%.."') becomes "***" as well, and so does every value of an rclone
// connection string (mask_rclone_values). Returns the new length.
size_t mask_user_info(char* text, size_t length, std::string_view user_info) noexcept;
// In place: the values of rclone connection strings ("rclone::s3,key=value:path",
// "rclone:remote,key=value:path") in `text` become "***" (fewer stars for a
// shorter value), quoted ones too, as written or JSON-escaped. restic repeats
// such a location as it was given. Returns the new length.
size_t mask_rclone_values(char* text, size_t length) noexcept;
void mask_user_info(std::string& text, std::string_view user_info) noexcept;

}  // namespace tarnwick
