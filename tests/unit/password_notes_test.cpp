/*
 * Checks the class number given to each UTF-16 unit and the sentence built from those classes for
 * a whole password. The first test walks a gap-free table of ranges from 0x0000 to 0xFFFF, so a
 * changed class shows up with its unit. The others compare complete descriptions, in which remarks
 * on the start come first, then the end, then the inside, and finally shorten the output buffer to
 * see where the text stops.
 */
#include "credentials/password_notes.h"

#include <gtest/gtest.h>

#include <string>

using namespace tarnwick;

namespace {

TEST(ClassifyCharacter, EveryListedUnitAndTheEdgesAroundThem) {
  struct Case {
    char16_t first, last;
    int character_class;
  };
  const Case cases[] = {
      {0x0000, 0x0008, 4}, {0x0009, 0x0009, 2}, {0x000A, 0x000D, 3}, {0x000E, 0x001F, 4}, {0x0020, 0x0020, 1},
      {0x0021, 0x007E, 0}, {0x007F, 0x0084, 4}, {0x0085, 0x0085, 3}, {0x0086, 0x009F, 4}, {0x00A0, 0x00A0, 5},
      {0x00A1, 0x00AC, 0}, {0x00AD, 0x00AD, 7}, {0x00AE, 0x167F, 0}, {0x1680, 0x1680, 6}, {0x1681, 0x180D, 0},
      {0x180E, 0x180E, 7}, {0x180F, 0x1FFF, 0}, {0x2000, 0x2006, 6}, {0x2007, 0x2007, 5}, {0x2008, 0x200A, 6},
      {0x200B, 0x200F, 7}, {0x2010, 0x2027, 0}, {0x2028, 0x2029, 3}, {0x202A, 0x202E, 7}, {0x202F, 0x202F, 5},
      {0x2030, 0x205E, 0}, {0x205F, 0x205F, 6}, {0x2060, 0x2064, 7}, {0x2065, 0x2FFF, 0}, {0x3000, 0x3000, 6},
      {0x3001, 0xFEFE, 0}, {0xFEFF, 0xFEFF, 7}, {0xFF00, 0xFFFF, 0},
  };
  char32_t expected_next = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(c.first, expected_next);  // the table covers every unit once
    // The counter is wider than a unit: a char16_t would wrap from 0xFFFF to 0 in the last range
    // and the loop would not end.
    for (char32_t u = c.first; u <= c.last; ++u)
      ASSERT_EQ(classify_character(static_cast<char16_t>(u)), c.character_class)
          << std::hex << static_cast<unsigned>(u);
    expected_next = char32_t{c.last} + 1;
  }
  EXPECT_EQ(expected_next, 0x10000u);
}

TEST(DescribePassword, NamesNotableCharactersAtTheEdgesAndInside) {
  struct Case {
    std::u16string password;
    std::u16string description;
  };
  const Case cases[] = {
      {u"", u""},
      {u"secret", u""},
      {u"secret ", u"ends with a space"},
      {u" ", u"starts with a space"},
      {u"\tpa\tss", u"starts with a tab"},
      {u"\tpass\t", u"starts with a tab; ends with a tab"},
      {u"pass word", u""},  // a plain space inside is ordinary
      {u"pa\u00A0ss\u200Bword\n",
       u"ends with a line break; contains a non-breaking space; contains an invisible "
       u"character (such as a zero-width space)"},
      {u"\u3000x\x01y\u2028z\tw",
       u"starts with an unusual space character; contains a tab; contains a line break; "
       u"contains a control character"},
      {u"\U0001F600\xD800", u""},  // surrogates are ordinary units
  };
  for (const Case& c : cases) {
    char16_t out[384];
    bool found = describe_password(c.password.c_str(), out, 384);
    EXPECT_EQ(std::u16string(out), c.description);
    EXPECT_EQ(found, !c.description.empty());
  }
}

TEST(DescribePassword, StopsAddingPiecesWhenTheTextFillsTheCapacity) {
  // "starts with a tab; " takes 19 units, so with the terminator all 20 are used and no part of
  // the next piece fits.
  char16_t out[20];
  EXPECT_TRUE(describe_password(u"\tx\u00A0x ", out, 20));
  EXPECT_EQ(std::u16string(out), u"starts with a tab; ");  // the second piece is cut, the third not added
  // One unit holds the terminator alone: the tab is notable, but the result is false because no
  // text could be written.
  char16_t none[1] = {u'x'};
  EXPECT_FALSE(describe_password(u"\t", none, 1));
  EXPECT_EQ(none[0], 0);
}

}  // namespace
