// restic restore's JSON lines and the include patterns that match one name only.
#include <gtest/gtest.h>

#include <string>

#include "restic/restore_output.h"

namespace tarnwick {
namespace {

TEST(RestoreIncludePattern, EveryGlobCharacterStandsForItself) {
  struct Case {
    const char* path;
    const char* pattern;
  };
  const Case cases[] = {
      {"/plain/name.txt", "/plain/name.txt"},
      {"/a[1].txt", "/a[[]1].txt"},
      {"/star*and?mark", "/star[*]and[?]mark"},
      {"/x$HOME.txt", "/x[$]HOME.txt"},
      {"/semi;colon {braces}/ spaces ", "/semi;colon {braces}/ spaces "},
      {"/日本語/[[", "/日本語/[[][[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(restore_include_pattern(c.path), c.pattern) << c.path;
}

TEST(ReadRestoreLine, CountsCompleteFilesAndErrorsAndTheSummary) {
  RestoreProgress progress;
  for (const char* line : {
           R"({"message_type":"verbose_status","action":"restored","item":"/a[1].txt","size":9})",
           R"({"message_type":"verbose_status","action":"restored","item":"/sub","size":0})",
           R"({"message_type":"verbose_status","action":"skipped","item":"/old.txt","size":4})",
           R"({"message_type":"status","seconds_elapsed":1,"percent_done":0.5,"total_bytes":40,"bytes_restored":20})",
           R"({"message_type":"error","error":{"message":"open x: denied"},"during":"restore","item":"/x"})",
           R"({"message_type":"error","error":{"message":"later"},"during":"restore","item":"\\sub\\y"})",
           "not json", "", R"({"message_type":5})",
       })
    read_restore_line(line, progress);
  EXPECT_EQ(progress.restored, (std::vector<std::string>{"/a[1].txt", "/sub"}));
  EXPECT_EQ(progress.failed, (std::vector<std::string>{"/x", "/sub/y"}));  // restic for Windows writes backslashes
  EXPECT_EQ(progress.first_error, "open x: denied");
  EXPECT_EQ(progress.bytes_total, 40u);
  EXPECT_FALSE(progress.summary);
  read_restore_line(R"({"message_type":"summary","total_files":3,"files_restored":2,"total_bytes":40,"bytes_restored":40})",
                    progress);
  EXPECT_TRUE(progress.summary);
  EXPECT_EQ(progress.bytes_done, 40u);
}

}  // namespace
}  // namespace tarnwick
