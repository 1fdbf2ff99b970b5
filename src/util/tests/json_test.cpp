#include "util/json.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace corvane::util;

TEST(JsonForms, NumbersAndLayout) {
  OrderedJson rec;
  rec["b"] = 1.0;
  rec["a"] = f32_widened(0.2f);
  rec["n"] = std::nan("");
  EXPECT_EQ(to_pretty(rec), "{\n  \"b\": 1.0,\n  \"a\": 0.20000000298023224,\n  \"n\": null\n}");
  OrderedJson answer;
  answer["threshold"] = f32_for_answer(0.2f);
  EXPECT_EQ(to_compact(answer), "{\"threshold\":0.2}");
  Json sorted;
  sorted["z"] = "ü";
  sorted["a"] = Json::array();
  EXPECT_EQ(to_compact(sorted), "{\"a\":[],\"z\":\"ü\"}");
}

TEST(JsonStrict, RefusesDuplicateKeysAndTrailingText) {
  EXPECT_TRUE(parse_strict(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})"));
  auto dup = parse_strict(R"({"a":1,"a":2})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("duplicate field `a`"), std::string::npos);
  EXPECT_FALSE(parse_strict(R"({"x":{"k":1,"k":2}})"));
  EXPECT_FALSE(parse_strict("{} x"));
}
