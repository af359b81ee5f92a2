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
      // rclone's connection strings: every value hidden, quoted ones too, the names and the path kept
      {u"rclone::s3,provider=AWS,secret_access_key=wJalr:bucket/repo", u"rclone::s3,provider=***,secret_access_key=***:bucket/repo"},
      {u"rclone:remote,token='a:b,''c':path", u"rclone:remote,token=***:path"},
      {u"rclone:remote,env_auth,pass=\"x\"\"y\":p", u"rclone:remote,env_auth,pass=***:p"},
      {u"rclone:remote:path,x=y", u"rclone:remote:path,x=y"},
      {u"rclone:remote,pass=unended", u"rclone:remote,pass=***"},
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

// The texts are what restic 0.18 wrote for such locations (JSON messages, Go's
// quoting inside them, plain retry lines), shortened.
TEST(MaskUserInfo, HidesTheUserInformationOfALocationInEveryForm) {
  const struct {
    std::string user_info;  // as configured
    std::string text;
    std::string masked;
  } cases[] = {
      // JSON escapes & < > " and \, with Go's quoting of the location inside the JSON string
      {"adv:Url&Secret43", R"({"message":"Fatal: unable to open repository at s3:http://adv:Url\u0026Secret43@h/b"})",
       R"({"message":"Fatal: unable to open repository at s3:http://***@h/b"})"},
      {R"(u:p<a>"b\c%d)", R"({"message":"parse \"http://u:p\u003ca\u003e\\\"b\\\\c%d@127.0.0.1:9/repo/\": net/url"})",
       R"({"message":"parse \"http://***@127.0.0.1:9/repo/\": net/url"})"},
      // decoded: the JSON member as shown to the user, and Go's quoting alone
      {R"(u:p<a>"b\c%d)", R"(parse "http://u:p<a>\"b\\c%d@h/": net/url)", R"(parse "http://***@h/": net/url)"},
      {R"(u:p<a>"b\c%d)", R"(at rest:http://u:p<a>"b\c%d@h/)", R"(at rest:http://***@h/)"},
      // percent escapes in either case, decoded, or kept as configured
      {"us<er:pa&ss", R"(at sftp://us%3Cer:pa\u0026ss@h:9//repo: x)", R"(at sftp://***@h:9//repo: x)"},
      {"a%3Cb:c&d", R"(location?\ns3:http://a%3cb:c\u0026d@h:9/bucket)", R"(location?\ns3:http://***@h:9/bucket)"},
      {"a%3cb:c%26d", "at s3:http://a<b:c&d@h/b", "at s3:http://***@h/b"},
      {"a%3cb:c%26d", "at s3:http://a%3Cb:c%26d@h/b", "at s3:http://***@h/b"},
      // Go's own "user:***", the user name decoded (and then JSON-escaped)
      {"a&b%20c:d&e%3c", R"(location?\nrest:http://a\u0026b c:***@h:9/repo/)", R"(location?\nrest:http://***@h:9/repo/)"},
      {"e:Sec%3cret", R"(Head "http://e:***@h:9/repo/config": dial)", R"(Head "http://***@h:9/repo/config": dial)"},
      // non-ASCII letters as they are, JSON-escaped and percent-encoded
      {"u:pä ß", R"(parse \"http://u:pä ß@h/\")", R"(parse \"http://***@h/\")"},
      {"u:pä ß", R"(parse \"http://u:p\u00e4 \u00DF@h/\")", R"(parse \"http://***@h/\")"},
      {"u:pä ß", "http://u:p%C3%A4%20%c3%9f@h/", "http://***@h/"},
      // "@" and ":" inside: everything up to the last "@" is the user information
      {"a@b:c@d", "s3:https://a@b:c@d@s3.example.com/x, again //a@b:c@d@y",
       "s3:https://***@s3.example.com/x, again //***@y"},
      // a one-letter user name: only where it stands in a location; restic's JSON stays intact
      {"e", R"({"message_type":"exit_error","message":"at s3:http://e@127.0.0.1:9/b"})",
       R"({"message_type":"exit_error","message":"at s3:http://*@127.0.0.1:9/b"})"},
      {"ab", "//ab@h ab //abc@h //ab:x@h", "//**@h ab //abc@h //ab:x@h"},
      // the same text outside a location, or a location with other user information, stays
      {"u:secret", "u:secret@h //u:secrets@h //u:secret/x@h //x:u:secret@h",
       "u:secret@h //u:secrets@h //u:secret/x@h //x:u:secret@h"},
      {"u:secret", "http://u:secret", "http://u:secret"},
      {"u:s", R"(//u:s\@h //u:s%40@h //u:\q@h //u:\u00)", R"(//u:s\@h //u:s%40@h //u:\q@h //u:\u00)"},
      {"", "//@h", "//@h"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    mask_user_info(text, c.user_info);
    EXPECT_EQ(text, c.masked) << c.text;
  }
  EXPECT_EQ(url_user_info(u"rest:https://user:secret@host/repo"), u"user:secret");
  EXPECT_EQ(url_user_info(u"sftp:user@host:/srv"), u"");
}

// What restic 0.18 printed under Wine for locations whose user information
// Go's URL parser cannot read: it ends the host at "/", "?" or "#" and quotes
// what follows the colon as a port, or quotes a "%" that starts no escape.
TEST(MaskUserInfo, HidesWhatGoQuotesOfABrokenLocation) {
  const struct {
    std::string user_info;
    std::string text;
    std::string masked;
  } cases[] = {
      {"user:SEC/RET",
       R"({"message_type":"exit_error","code":1,"message":"Fatal: parsing repository location failed: parse \"https://user:SEC/RET@backup.example.com:8000/repo/\": invalid port \":SEC\" after host"})",
       R"({"message_type":"exit_error","code":1,"message":"Fatal: parsing repository location failed: parse \"https://***@backup.example.com:8000/repo/\": invalid port \"***\" after host"})"},
      {"user:SEC%zzRET",
       R"({"message":"Fatal: parsing repository location failed: parse \"https://user:SEC%zzRET@backup.example.com:8000/repo/\": invalid URL escape \"%zz\""})",
       R"({"message":"Fatal: parsing repository location failed: parse \"https://***@backup.example.com:8000/repo/\": invalid URL escape \"***\""})"},
      {"user:S%", R"(parse "https://user:S%@h/repo/": invalid URL escape "%")",
       R"(parse "https://***@h/repo/": invalid URL escape "*")"},
      // Go cuts the URL at "#" before it parses: only the part before it is quoted
      {"user:SECR#ET", R"({"message":"Fatal: parse \"https://user:SECR\": invalid port \":SECR\" after host"})",
       R"({"message":"Fatal: parse \"https://***\": invalid port \"***\" after host"})"},
      // Go's quoting of a quote and a backslash inside, under JSON's escapes
      {R"(user:SE"C\R/ET)",
       R"({"message":"parse \"https://user:SE\\\"C\\\\R/ET@127.0.0.1:9/repo/\": invalid port \":SE\\\"C\\\\R\" after host"})",
       R"({"message":"parse \"https://***@127.0.0.1:9/repo/\": invalid port \"***\" after host"})"},
      // decoded for the user, and cut off before the closing quote
      {"user:SE C/RET", R"(parse "https://user:SE C/RET@h/": invalid port ":SE C" after host)",
       R"(parse "https://***@h/": invalid port "***" after host)"},
      {"user:SECRET/x", R"(invalid port ":SECRET)", R"(invalid port "***)"},
      // a port of digits: Go takes "user" for the host, and restic hides an empty password before it
      {"user:1234/RET",
       R"(Stat(<config/>) returned error, retrying after 994.78547ms: Head "https://:***@user:1234/RET@127.0.0.1:9/repo/config": dial tcp: lookup user: no such host)",
       R"(Stat(<config/>) returned error, retrying after 994.78547ms: Head "https://:***@***@127.0.0.1:9/repo/config": dial tcp: lookup user: no such host)"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    mask_user_info(text, c.user_info);
    EXPECT_EQ(text, c.masked) << c.text;
  }
}

// restic repeats an rclone location as it was given, keys and all (restic 0.18 under Wine, no rclone found).
TEST(MaskUserInfo, HidesTheValuesOfRcloneConnectionStrings) {
  const struct {
    std::string text;
    std::string masked;
  } cases[] = {
      {R"({"message_type":"exit_error","code":1,"message":"Fatal: unable to open repository at rclone::s3,provider=AWS,secret_access_key=wJalrSECRET:bucket/repo: cmd.Start: exec: \"rclone\": executable file not found in %PATH%"})",
       R"({"message_type":"exit_error","code":1,"message":"Fatal: unable to open repository at rclone::s3,provider=***,secret_access_key=***:bucket/repo: cmd.Start: exec: \"rclone\": executable file not found in %PATH%"})"},
      {R"(at rclone:remote,token="a:b,""c",env_auth,x=1:path)", R"(at rclone:remote,token=***,env_auth,x=*:path)"},
      {R"("at rclone:remote,token=\"a:b\":path")", R"("at rclone:remote,token=***:path")"},
      {R"(at rclone:remote,pass='x''y':p)", R"(at rclone:remote,pass=***:p)"},
      {"rclone:remote:path,key=value and rclone: alone, rclone:x,k=unended", "rclone:remote:path,key=value and rclone: alone, rclone:x,k=***"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    mask_user_info(text, "");
    EXPECT_EQ(text, c.masked) << c.text;
  }
}

TEST(MaskUserInfo, WorksInPlaceAndNeverGrows) {
  std::string text = "//u:" + std::string(5000, 'p') + "@h //u:***@h tail";
  const std::string user_info = "u:" + std::string(5000, 'p');
  size_t length = mask_user_info(text.data(), text.size(), user_info);
  EXPECT_EQ(text.substr(0, length), "//***@h //***@h tail");
  EXPECT_EQ(mask_user_info(nullptr, 7, "u:p"), 7u);
}

}  // namespace
}  // namespace tarnwick
