// Decoding Tarnwick.ini's bytes and walking its entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ini.h"
#include "testing/fake_config_system.h"

namespace tarnwick {
namespace {

using testing::FakeConfigSystem;

// Writes the byte order mark and then two bytes for each unit: U+00E4 becomes 00 E4 in big-endian
// and E4 00 in little-endian order. The two-character braces keep zero bytes, which a C string
// would end at.
std::string utf16_bytes(std::u16string_view text, bool big_endian) {
  std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t c : text) {
    char high = static_cast<char>(c >> 8), low = static_cast<char>(c & 0xFF);
    bytes += big_endian ? std::string{high, low} : std::string{low, high};
  }
  return bytes;
}

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::u16string expected;
};

TEST(DecodeIniText, ReadsEveryEncodingAlike) {
  const std::u16string text = u"[Settings]\r\nRootName=Bäckup \U0001F4BE\r\n";
  // A marker settles the encoding. After a UTF-8 marker the stray byte E4 becomes U+FFFD; without
  // a marker the same byte makes the text invalid UTF-8, so it is converted as ANSI and gives
  // U+00E4. The NUL case passes its length of 7, as the literal would otherwise be cut at the NUL
  // before decoding.
  const std::vector<DecodeCase> cases = {
      {"UTF-8", "[Settings]\r\nRootName=B\xC3\xA4" "ckup \xF0\x9F\x92\xBE\r\n", text},
      {"UTF-8 with marker", "\xEF\xBB\xBF[Settings]\r\nRootName=B\xC3\xA4" "ckup \xF0\x9F\x92\xBE\r\n", text},
      {"UTF-16 LE", utf16_bytes(text, false), text},
      {"UTF-16 BE", utf16_bytes(text, true), text},
      {"UTF-16 LE, odd last byte ignored", utf16_bytes(u"ab", false) + "c", u"ab"},
      {"UTF-16 marker alone", "\xFF\xFE", u""},
      {"ANSI when not UTF-8", "RootName=B\xE4" "ckup", u"RootName=B\u00E4ckup"},
      {"replacement after a UTF-8 marker", "\xEF\xBB\xBFRootName=B\xE4" "ckup", u"RootName=B\uFFFDckup"},
      {"ends at a NUL", std::string("a=1\0b=2", 7), u"a=1"},
      {"empty", "", u""},
  };
  FakeConfigSystem system;
  for (const DecodeCase& c : cases) EXPECT_EQ(decode_ini_text(c.bytes, system), c.expected) << c.name;

  // The text needs the invalid byte E4, since valid UTF-8 would not reach the ANSI conversion.
  system.ansi_fails = true;
  EXPECT_EQ(decode_ini_text("RootName=B\xE4" "ckup", system), u"") << "a failed ANSI conversion gives no text";
}

TEST(ReadIniText, ReadsUpToFourMebibytes) {
  FakeConfigSystem system;
  // One byte at the limit decides: the larger file is refused whole, not cut, and gives no value
  // just like a missing file. Plain ASCII makes the number of units equal the number of bytes.
  system.add_file(u"C:\\exact.ini", std::string(kMaxIniBytes, 'a'));
  system.add_file(u"C:\\over.ini", std::string(kMaxIniBytes + 1, 'a'));
  std::optional<std::u16string> exact = read_ini_text(system, u"C:\\exact.ini");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), kMaxIniBytes);
  EXPECT_FALSE(read_ini_text(system, u"C:\\over.ini"));
  EXPECT_FALSE(read_ini_text(system, u"C:\\missing.ini"));
}

// Holds its own copies of the strings, so entries stay comparable after the cursor has moved on. A
// quote of 0 means the value was not quoted.
struct Entry {
  std::u16string section, key, value;
  char16_t quote;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> entries(std::u16string_view text) {
  std::vector<Entry> result;
  IniCursor cursor(text);
  IniEntry entry;
  while (next_ini_entry(cursor, entry))
    result.push_back({std::u16string(entry.section), std::u16string(entry.key), std::u16string(entry.value),
                      entry.quote});
  return result;
}

TEST(NextIniEntry, SplitsLinesSectionsKeysAndValues) {
  // The lone \r after "My Root" ends a line. "[Broken" has no closing bracket, so the section
  // stays Settings. Quotes come off only as a matching pair, with the spaces inside trimmed as
  // well, and a=b=c splits at its first equals sign.
  const std::u16string text =
      u"before=ignored\n"
      u"[ Settings ]\r\n"
      u"; comment=no\n"
      u"   # comment=no\n"
      u"\tRootName =  My Root  \r"
      u"CsvSeparator=;\n"
      u"no equals sign\n"
      u"[Broken\n"
      u"Timeout = \"90\"\n"
      u"Single=' spaced '\n"
      u"Mixed=\"x'\n"
      u"Lone=\"\n"
      u"Empty=\n"
      u"a=b=c\n"
      u"[Logging] trailing text\n"
      u"LogPath=C:\\log.txt";
  const std::vector<Entry> expected = {
      {u"Settings", u"RootName", u"My Root", 0},
      {u"Settings", u"CsvSeparator", u";", 0},
      {u"Settings", u"Timeout", u"90", u'"'},
      {u"Settings", u"Single", u"spaced", u'\''},
      {u"Settings", u"Mixed", u"\"x'", 0},
      {u"Settings", u"Lone", u"\"", 0},
      {u"Settings", u"Empty", u"", 0},
      {u"Settings", u"a", u"b=c", 0},
      {u"Logging", u"LogPath", u"C:\\log.txt", 0},
  };
  EXPECT_EQ(entries(text), expected);
}

TEST(NextIniEntry, RepositoryHeadersMayHoldBrackets) {
  // A repository header, in either case, runs to the last bracket if that bracket ends the trimmed
  // line. With text after it, or in other sections, the first bracket closes the header.
  const std::u16string text =
      u"[Repository: a]b]  \n k=1\n"
      u"[ repository: c] d] e\n k=2\n"
      u"[Other: x]y]\n k=3\n";
  const std::vector<Entry> expected = {
      {u"Repository: a]b", u"k", u"1", 0},
      {u"repository: c", u"k", u"2", 0},
      {u"Other: x", u"k", u"3", 0},
  };
  EXPECT_EQ(entries(text), expected);
}

TEST(NextIniEntry, RemembersTheQuoteOfTheLastValue) {
  IniCursor cursor(u"[S]\na='x'\nb=y\n");
  IniEntry entry;
  ASSERT_TRUE(next_ini_entry(cursor, entry));
  EXPECT_EQ(cursor.quote, u'\'');
  ASSERT_TRUE(next_ini_entry(cursor, entry));
  EXPECT_EQ(cursor.quote, 0);
  // Asked twice because a cursor at its end must stay there.
  EXPECT_FALSE(next_ini_entry(cursor, entry));
  EXPECT_FALSE(next_ini_entry(cursor, entry));
}

}  // namespace
}  // namespace tarnwick
