/*
 * Checks form and percent decoding, where malformed input is kept or repaired, not rejected.
 */
#include "util/url.h"

#include <gtest/gtest.h>

namespace corvane::util {
namespace {

TEST(FormUrlencoded, PairsInOrderDecoded) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Empty pieces between `&` are skipped, while repeated names stay in order.
  EXPECT_EQ(parse_form_urlencoded("a=1&&b=x+y%21&c&d=&=e&a=2"),
            (Pairs{{"a", "1"}, {"b", "x y!"}, {"c", ""}, {"d", ""}, {"", "e"}, {"a", "2"}}));
  EXPECT_EQ(parse_form_urlencoded(""), Pairs{});
  EXPECT_EQ(parse_form_urlencoded("k=a=b%2B"), (Pairs{{"k", "a=b+"}}));
  // `%FF` decodes to an invalid byte and becomes U+FFFD; broken escapes stay as written.
  EXPECT_EQ(parse_form_urlencoded("k=%FF%zz%4"), (Pairs{{"k", "\xEF\xBF\xBD%zz%4"}}));
  EXPECT_EQ(percent_decode("%2f%2F%"), "//%");
}

}  // namespace
}  // namespace corvane::util
