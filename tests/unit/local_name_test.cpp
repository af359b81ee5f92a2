#include "plugin/local_name.h"

#include <gtest/gtest.h>

#include <string>

using namespace tarnwick;

namespace {

struct NameCase {
  std::u16string name;
  bool storable;
};

class LocalName : public testing::TestWithParam<NameCase> {};

TEST_P(LocalName, TellsWhatWindowsCanStore) {
  EXPECT_EQ(is_local_name_storable(GetParam().name.c_str()), GetParam().storable) << testing::PrintToString(
      std::string(GetParam().name.begin(), GetParam().name.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalName,
    testing::Values(NameCase{u"C:\\out\\report.txt", true}, NameCase{u"C:\\out\\report.", false},
                    NameCase{u"C:\\out\\report ", false}, NameCase{u"C:\\out\\", false},
                    NameCase{u"C:\\out\\com1", false}, NameCase{u"C:\\out\\COM1.tar.gz", false},
                    NameCase{u"C:\\out\\Com1 .txt", false}, NameCase{u"C:\\out\\lpt\u00b9.log", false},
                    NameCase{u"C:\\out\\LPT\u00b3", false}, NameCase{u"C:\\out\\COM10", true},
                    NameCase{u"C:\\out\\CONSOLE", true}, NameCase{u"C:\\out\\con.txt", false},
                    NameCase{u"C:/out/conin$", false}, NameCase{u"C:\\out\\a<b", false},
                    NameCase{u"C:\\out\\a\tb", false}, NameCase{u"C:\\out\\a?b", false},
                    NameCase{u"C:\\out\\ünïcode ß.txt", true}, NameCase{u"x", true}));

}  // namespace
