// "quote cd PATH" from the file manager's command line, resolved against the
// folder the file manager shows.
#include "plugin/change_folder.h"

#include <gtest/gtest.h>

#include <string>

using namespace tarnwick;

namespace {

TEST(ResolveChangeFolder, ResolvesAgainstTheCurrentFolder) {
  const std::u16string current = u"\\repo\\snapshots\\latest\\";
  struct {
    std::u16string verb;
    std::u16string target;
  } cases[] = {
      {u"quote cd home", u"\\repo\\snapshots\\latest\\home"},
      {u"QUOTE CD home\\docs\\", u"\\repo\\snapshots\\latest\\home\\docs"},
      {u"quote cd ..", u"\\repo\\snapshots"},
      {u"quote cd..", u"\\repo\\snapshots"},
      {u"quote cd ..\\..\\hosts\\.\\pc", u"\\repo\\hosts\\pc"},
      {u"quote cd ..\\..\\..\\..\\..", u"\\"},
      {u"quote cd \\other\\ids", u"\\other\\ids"},
      {u"quote cd\\", u"\\"},
      {u"quote cd /other/ids/", u"\\other\\ids"},
      {u"quote cd", u"\\"},
      {u"quote  cd \t ", u"\\"},
      {u"quote cd \"My Documents\\a b\" ", u"\\repo\\snapshots\\latest\\My Documents\\a b"},
      {u"quote cd  name with  spaces ", u"\\repo\\snapshots\\latest\\name with  spaces"},
      {u"quote cd .hidden", u"\\repo\\snapshots\\latest\\.hidden"},
      {u"quote cd \\\\double\\\\separators", u"\\double\\separators"},
  };
  for (const auto& c : cases) {
    std::u16string target = u"unchanged";
    EXPECT_EQ(resolve_change_folder(current, c.verb, 260, &target), ChangeFolder::ok);
    EXPECT_EQ(target, c.target);
  }
}

TEST(ResolveChangeFolder, OtherCommandsAreNotCd) {
  for (std::u16string verb : {u"quote cdrom", u"quote ls", u"cd x", u"quote", u"quotecd x", u"open"}) {
    std::u16string target = u"unchanged";
    EXPECT_EQ(resolve_change_folder(u"\\repo", verb, 260, &target), ChangeFolder::not_cd);
    EXPECT_EQ(target, u"unchanged");
  }
}

TEST(ResolveChangeFolder, TheFolderMustFitTheHostsBuffer) {
  // "\" and 258 units fill 260 units with the terminator; one more does not fit.
  const std::u16string name(258, u'n');
  std::u16string target;
  EXPECT_EQ(resolve_change_folder(u"\\", u"quote cd " + name, 260, &target), ChangeFolder::ok);
  EXPECT_EQ(target.size(), 259u);
  target = u"unchanged";
  EXPECT_EQ(resolve_change_folder(u"\\", u"quote cd " + name + u"n", 260, &target), ChangeFolder::too_long);
  EXPECT_EQ(target, u"unchanged");
  // A long current folder left with ".." fits again.
  EXPECT_EQ(resolve_change_folder(u"\\" + name + u"\\x", u"quote cd ..\\..\\y", 260, &target), ChangeFolder::ok);
  EXPECT_EQ(target, u"\\y");
}

}  // namespace
