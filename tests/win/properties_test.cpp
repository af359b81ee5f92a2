// The path of a file's versions folder at its limits: the longest names a
// host can give fit whole; a path of 1292 units is refused without a write
// beyond the buffer, and the dialog is then not shown.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "plugin/go_to_folder.h"
#include "plugin/properties_dialog.h"

using namespace tarnwick;

namespace {

struct GuardedPath {
  char16_t path[kVersionsPathUnits];
  unsigned char guard[64];
};

TEST(VersionsFolderPath, FitsUpToItsCapacityAndNoFurther) {
  const std::u16string longest_root(259, u'R');
  // A remote name of 259 units, a surrogate pair at its end.
  const std::u16string longest_remote = u"\\a\\ids\\0123abcd\\" + std::u16string(241, u'n') + u"\U0001F600";
  ASSERT_EQ(longest_remote.size(), 259u);
  struct {
    std::u16string root, remote;
    bool fits;
  } cases[] = {
      {longest_root, longest_remote, true},
      {u"Tarnwick", u"\\" + std::u16string(kVersionsPathUnits - 14, u'x'), true},   // 1291 units and the terminator
      {u"Tarnwick", u"\\" + std::u16string(kVersionsPathUnits - 13, u'x'), false},  // one more
      {u"", u"\\" + std::u16string(40000, u'x'), false},
  };
  for (const auto& c : cases) {
    GuardedPath out;
    std::memset(&out, 0xAB, sizeof out);
    EXPECT_EQ(make_versions_folder_path(c.root.c_str(), c.remote.c_str(), out.path), c.fits) << c.remote.size();
    if (c.fits) EXPECT_EQ(std::u16string(out.path), u"\\\\\\" + c.root + c.remote + u"\\");
    for (unsigned char byte : out.guard) ASSERT_EQ(byte, 0xAB);
  }
}

TEST(VersionsFolderPath, TooLongShowsNoDialog) {
  const std::u16string remote = u"\\a\\ids\\0123abcd\\" + std::u16string(1300, u'x');
  EXPECT_EQ(show_versions_dialog(nullptr, remote.c_str()), 1);
}

}  // namespace
