// User information in logged repository locations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/mask.h"

namespace tarnwick {
namespace {

TEST(MaskUrlCredentials, HidesEverythingBetweenSchemeAndLastAt) {
  const std::vector<std::pair<std::u16string, std::u16string>> cases = {
      {u"rest:https://user:secret@host:8000/repo", u"rest:https://***@host:8000/repo"},
      {u"s3:https://a@b:c@d@s3.example.com/bucket", u"s3:https://***@s3.example.com/bucket"},
      {u"rest:https://host/repo", u"rest:https://host/repo"},
      {u"sftp:user@host:/srv/restic", u"sftp:user@host:/srv/restic"},
      {u"user@host://x", u"user@host://x"},
      {u"a://@b", u"a://***@b"},
      {u"C:\\Backup", u"C:\\Backup"},
      {u"", u""},
  };
  for (const auto& [location, masked] : cases) {
    char16_t out[1024];
    mask_url_credentials(location.c_str(), out, 1024);
    EXPECT_EQ(std::u16string(out), masked);
  }
}

TEST(MaskUrlCredentials, CutsToTheBufferAndNeverShowsTheSecret) {
  char16_t out[16];
  mask_url_credentials(u"rest:https://user:secret@host/repo", out, 16);
  EXPECT_EQ(std::u16string(out), u"rest:https://**");
  mask_url_credentials(u"C:\\A rather long local path", out, 16);
  EXPECT_EQ(std::u16string(out), u"C:\\A rather lon");
  mask_url_credentials(nullptr, out, 16);
  EXPECT_EQ(std::u16string(out), u"");
}

TEST(MaskUserInfo, HidesEveryOccurrenceWithoutGrowing) {
  const struct {
    std::string text;
    std::string user_info;
    std::string masked;
  } cases[] = {
      {"parse \"http://u:s p@h/r\": invalid; again u:s p@", "u:s p", "parse \"http://***@h/r\": invalid; again ***@"},
      {"no secret here", "u:secret", "no secret here"},
      {"ab", "ab", "**"},
      {"aaa", "aa", "**a"},
      {"text", "", "text"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    mask_user_info(text, c.user_info);
    EXPECT_EQ(text, c.masked) << c.text;
  }
  EXPECT_EQ(url_user_info(u"rest:https://user:secret@host/repo"), u"user:secret");
  EXPECT_EQ(url_user_info(u"sftp:user@host:/srv"), u"");
}

}  // namespace
}  // namespace tarnwick
