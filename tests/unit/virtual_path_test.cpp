/*
 * Checks how a path typed as backslash-separated parts is split into a kind, an alias and a rest,
 * and which aliases count as reserved. A table of cases feeds one parameterized test, which
 * compares the return value and all three output fields for each row. A null path has its own
 * test, and the reserved-alias check is exercised directly, without the parser.
 */
#include "plugin/virtual_path.h"

#include <gtest/gtest.h>

#include <string>

using namespace tarnwick;

namespace {

struct PathCase {
  std::u16string path;
  int valid;
  // Rows that expect a return of 0 pair it with `invalid` and empty alias and rest, so a rejected
  // path must not leave partial results behind.
  VirtualPath::Kind kind;
  std::u16string alias;
  std::u16string rest;
};

class ParseVirtualPath : public testing::TestWithParam<PathCase> {};

TEST_P(ParseVirtualPath, FollowsTheGrammar) {
  const PathCase& c = GetParam();
  VirtualPath parsed;
  EXPECT_EQ(parse_virtual_path(c.path.c_str(), &parsed), c.valid);
  EXPECT_EQ(parsed.kind, c.kind);
  EXPECT_EQ(std::u16string(parsed.alias), c.alias);
  EXPECT_EQ(std::u16string(parsed.rest), c.rest);
}

// Parentheses matter: braces would make a two-character string from 259 and 'a'. As an alias, 259
// characters pass and 260 fail.
const std::u16string k259(259, u'a');
const std::u16string k260(260, u'a');

// Extra backslashes before the rest collapse to one, but trailing ones stay: `\home\\Snapshots\x`
// gives `\Snapshots\x`, while `\home\tags\` keeps its last backslash.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseVirtualPath,
    testing::Values(
        PathCase{u"\\", 1, VirtualPath::Kind::root, u"", u""},
        PathCase{u"\\\\\\", 1, VirtualPath::Kind::root, u"", u""},
        PathCase{u"", 1, VirtualPath::Kind::root, u"", u""},
        PathCase{u"\\home", 1, VirtualPath::Kind::repository, u"home", u""},
        PathCase{u"\\home\\\\\\", 1, VirtualPath::Kind::repository, u"home", u""},
        PathCase{u"\\home\\snapshots", 1, VirtualPath::Kind::repository, u"home", u"\\snapshots"},
        PathCase{u"\\home\\\\Snapshots\\x", 1, VirtualPath::Kind::repository, u"home", u"\\Snapshots\\x"},
        PathCase{u"\\home\\HOSTS\\a\\b", 1, VirtualPath::Kind::repository, u"home", u"\\HOSTS\\a\\b"},
        PathCase{u"\\home\\ids", 1, VirtualPath::Kind::repository, u"home", u"\\ids"},
        PathCase{u"\\home\\tags\\", 1, VirtualPath::Kind::repository, u"home", u"\\tags\\"},
        PathCase{u"\\a/b\\tags", 1, VirtualPath::Kind::repository, u"a/b", u"\\tags"},
        PathCase{u"\\home\\snapshots.CSV", 1, VirtualPath::Kind::repository, u"home", u"\\snapshots.CSV"},
        PathCase{u"\\home\\repository_id.txt\\\\", 1, VirtualPath::Kind::repository, u"home", u"\\repository_id.txt\\\\"},
        PathCase{u"\\home\\snapshots.json\\x", 0, VirtualPath::Kind::invalid, u"", u""},
        PathCase{u"\\home\\other", 0, VirtualPath::Kind::invalid, u"", u""},
        PathCase{u"\\home\\snapshotsx", 0, VirtualPath::Kind::invalid, u"", u""},
        PathCase{u"\\" + k259, 1, VirtualPath::Kind::repository, k259, u""},
        PathCase{u"\\" + k260, 0, VirtualPath::Kind::invalid, u"", u""},
        PathCase{u"\\home\\" + k260, 0, VirtualPath::Kind::invalid, u"", u""}));

// Null differs from the empty string, which parses as root; a `std::u16string` in the table cannot
// hold null.
TEST(ParseVirtualPath, NullPathIsInvalid) {
  VirtualPath parsed;
  EXPECT_EQ(parse_virtual_path(nullptr, &parsed), 0);
  EXPECT_EQ(parsed.kind, VirtualPath::Kind::invalid);
}

TEST(ReservedAlias, MatchesTheForgetPrefixWithoutCase) {
  EXPECT_TRUE(is_reserved_alias(u"\U0001F5D1 Forget 2 Passwords"));
  EXPECT_TRUE(is_reserved_alias(u"\U0001F5D1 forget x"));
  EXPECT_TRUE(is_reserved_alias(u"\U0001F5D1 FORGET "));
  // The space after the word belongs to the prefix, so this fails while `FORGET ` with nothing
  // following passes.
  EXPECT_FALSE(is_reserved_alias(u"\U0001F5D1 Forget"));
  EXPECT_FALSE(is_reserved_alias(u"Forget all"));
}

}  // namespace
