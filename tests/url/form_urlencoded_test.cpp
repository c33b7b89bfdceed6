#include "url/form_urlencoded.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/printable.hpp"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using korvella::url::parse_form_urlencoded;

struct FormCase {
  const char* input;
  Pairs pairs;
};

using korvella::test::printable;

void PrintTo(const FormCase& c, std::ostream* os) { *os << '"' << printable(c.input) << '"'; }

class FormUrlencoded : public testing::TestWithParam<FormCase> {};

TEST_P(FormUrlencoded, DecodesPairs) {
  EXPECT_EQ(parse_form_urlencoded(GetParam().input), GetParam().pairs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormUrlencoded,
    testing::Values(FormCase{"", {}}, FormCase{"&&&", {}},
                    FormCase{"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}}, FormCase{"a", {{"a", ""}}},
                    FormCase{"=", {{"", ""}}}, FormCase{"=x", {{"", "x"}}},
                    FormCase{"a==b=c", {{"a", "=b=c"}}},  // only the first "=" splits
                    FormCase{"a+b=c+d%2B", {{"a b", "c d+"}}},
                    FormCase{"v=%2D%2d&v=2", {{"v", "--"}, {"v", "2"}}},  // order and repeats kept
                    FormCase{"a=%zz%4&b=%", {{"a", "%zz%4"}, {"b", "%"}}},  // bad escapes stay
                    FormCase{"%61=%C3%A9", {{"a", "\xC3\xA9"}}},
                    FormCase{"%26=%3D", {{"&", "="}}},  // escaped separators do not split
                    // Invalid UTF-8 after decoding becomes U+FFFD; a BOM is kept.
                    FormCase{"a=%FF%C3", {{"a", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
                    FormCase{"%EF%BB%BFa=1",
                             {{"\xEF\xBB\xBF"
                               "a",
                               "1"}}},
                    FormCase{"a=%00", {{"a", std::string(1, '\0')}}}));

}  // namespace
