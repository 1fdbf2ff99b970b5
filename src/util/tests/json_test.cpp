/*
 * Pins the exact text and numbers the JSON helpers produce: the printers, the streaming writer,
 * the strict reader, the typed field reads and the reader that keeps positions. Many checks
 * compare whole strings, so a changed space, digit or word in an error message fails them. The
 * strict reader also supplies the document for the field tests. The located reader stops after the
 * first value, where the strict one refuses what follows.
 */
#include "util/json.h"
#include "util/json_located.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "util/json_fields.h"

namespace corvane::util {
namespace {

TEST(JsonForms, NumbersAndLayout) {
  OrderedJson rec;
  rec["b"] = 1.0;
  // The f32 nearest 0.2, widened to a double, prints as 0.20000000298023224; f32_for_answer
  // further down gives 0.2 for the same input.
  rec["a"] = f32_widened(0.2f);
  rec["n"] = std::nan("");
  rec["big"] = 1e20;
  rec["small"] = 1e-7;
  rec["i"] = -3;
  rec["list"] = OrderedJson::array({1, 2.5});
  rec["empty"] = OrderedJson::object();
  EXPECT_EQ(to_pretty(rec),
            "{\n  \"b\": 1.0,\n  \"a\": 0.20000000298023224,\n  \"n\": null,\n  \"big\": 1e20,\n  \"small\": 1e-7,\n"
            "  \"i\": -3,\n  \"list\": [\n    1,\n    2.5\n  ],\n  \"empty\": {}\n}");
  OrderedJson answer;
  answer["threshold"] = f32_for_answer(0.2f);
  answer["text"] = "a\"\\\n\x01/é";
  EXPECT_EQ(to_compact(answer), "{\"threshold\":0.2,\"text\":\"a\\\"\\\\\\n\\u0001/é\"}");
  // Json sorts its keys where OrderedJson keeps insertion order: z goes in first here and prints
  // last.
  Json sorted;
  sorted["z"] = "ü";
  sorted["a"] = Json::array();
  EXPECT_EQ(to_compact(sorted), "{\"a\":[],\"z\":\"ü\"}");
  EXPECT_EQ(to_compact(OrderedJson("bad\xff")), "\"bad\xEF\xBF\xBD\"");
}

// The writer that streams large answers must give to_compact's bytes for the same tree: every kind of value, texts
// that need escapes or are not UTF-8, empty and nested containers, keys that need escapes.
TEST(CompactWriter, WritesWhatToCompactWritesForTheSameTree) {
  // The two long integers are the ends of int64, the type the walk reads integers as; one step
  // beyond either would not fit.
  const OrderedJson tree = OrderedJson::parse(R"({"a":[],"b":{},"c":[1,-2,[[]],{"d":{"e":[3.5,-0.0,1e16]}}],
      "q\"k":"x\ty","":null,"i":-9223372036854775808,"u":9223372036854775807,"t":true,"f":false})");
  // A walk of the tree through the writer (booleans and null are not writer calls: written as their integers).
  std::function<void(CompactJsonWriter&, const OrderedJson&)> write = [&](CompactJsonWriter& out, const OrderedJson& v) {
    if (v.is_object()) {
      out.begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        out.key(it.key());
        write(out, it.value());
      }
      out.end_object();
    } else if (v.is_array()) {
      out.begin_array();
      for (const auto& item : v) write(out, item);
      out.end_array();
    } else if (v.is_string()) {
      out.string(v.get<std::string>());
    } else if (v.is_number_float()) {
      out.number(v.get<double>());
    } else {
      out.integer(v.is_boolean() ? static_cast<std::int64_t>(v.get<bool>()) : v.is_null() ? 0 : v.get<std::int64_t>());
    }
  };
  // to_compact would print true, false and null as such, while the walk writes integers, so the
  // three are replaced in the tree before both run.
  OrderedJson expected = tree;
  expected["t"] = 1;
  expected["f"] = 0;
  expected[""] = 0;
  for (const std::string text : {"plain", "", "quote \" back \\ nl \n \x01", "\xC3\xA9t\xC3\xA9", "bad \xFF\xFE",
                                 "\xF0\x9F\x98\x80"}) {
    expected["s"] = text;
    // The text serves as a key and as a value. The round with the empty text replaces the 0 stored
    // under the empty key with an array.
    expected[text] = OrderedJson::array({text, 0.87, 12});
  }
  std::string written;
  CompactJsonWriter out(written);
  write(out, expected);
  EXPECT_EQ(written, to_compact(expected));
}

// Answers carry an f32 as the double nearest to its shortest decimal; the short decimals take a quicker road that
// must land on the same double for every f32 near them, and for f32s of every other kind.
TEST(JsonForms, F32ForAnswerIsTheDoubleOfTheShortestDecimal) {
  auto reference = [](float f) {
    char buf[64];
    // Shortest decimal that reads back as the same f32, then parsed as a double: 0.2f gives the
    // text 0.2 and so the double 0.2.
    const auto end = std::to_chars(buf, buf + sizeof buf, f).ptr;
    double out = 0;
    std::from_chars(buf, end, out);
    return out;
  };
  auto same = [&](float f) {
    const double got = f32_for_answer(f), want = reference(f);
    // 0.0 == -0.0 holds, so the sign needs its own check.
    return got == want && std::signbit(got) == std::signbit(want);
  };
  // Scale 1 covers the whole numbers up to 1,100,000 and scale 10000 the steps of 0.0001 up to
  // 110. The neighbours one f32 step away must not be snapped to the short decimal beside them.
  for (const double scale : {1.0, 10.0, 100.0, 1000.0, 10000.0}) {
    for (std::int64_t k = 0; k <= 1'100'000; ++k) {
      const auto f = static_cast<float>(static_cast<double>(k) / scale);
      for (float v : {f, -f, std::nextafter(f, 0.0f), std::nextafter(f, 1e30f)}) ASSERT_TRUE(same(v)) << v;
    }
  }
  // A fixed start makes the run repeatable, and xorshift never reaches zero from a non-zero state.
  // The bits are read as an f32, so tiny, huge and subnormal values can turn up; NaN and infinity
  // are skipped.
  std::uint32_t state = 0x9E3779B9u;
  for (int i = 0; i < 2'000'000; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    float f;
    std::memcpy(&f, &state, sizeof f);
    if (std::isfinite(f)) ASSERT_TRUE(same(f)) << f;
  }
  EXPECT_TRUE(std::isnan(f32_for_answer(std::nanf(""))));
}

TEST(JsonStrict, ReaderTable) {
  struct Row {
    const char* text;
    const char* error;  // nullptr: parses
  };
  // Columns count from 1 and point at the character that broke the rule: in {"a" 1} the 1 is the
  // sixth. At the end of input the column is that of the last character, or 0 for empty text.
  // Duplicates count within one object, so the nested and sibling a of the first row are fine.
  const Row rows[] = {
      {R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", nullptr},
      {" [1, -2, 3.5e2, true, null, \"\\u00e9\\ud83d\\ude00\"] ", nullptr},
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {"{\n  \"enabled\": true,\n  \"enabled\": false\n}", "duplicate field `enabled`"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
  };
  for (const auto& r : rows) {
    auto parsed = parse_strict(r.text);
    if (!r.error) {
      EXPECT_TRUE(parsed) << r.text << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed) << r.text;
      EXPECT_EQ(parsed.error(), r.error) << r.text;
    }
  }
  auto v = parse_strict(R"({"u":18446744073709551615,"n":-5,"f":2.0})");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)["u"].is_number_unsigned());
  EXPECT_TRUE((*v)["n"].is_number_integer());
  EXPECT_TRUE((*v)["f"].is_number_float());
  // 200 open brackets must hit the depth limit before the reader notices that the text ends.
  std::string deep(200, '[');
  EXPECT_NE(parse_strict(deep).error().find("recursion limit exceeded"), std::string::npos);
}

// A request body of 200,000 members (about 2 MiB) keeps its order, and one repeated key at its far end is still
// refused; under a look-up that walks the members this alone takes about a minute.
TEST(JsonStrict, ManyMembersKeepOrderAndTheirDuplicateRefusal) {
  constexpr int kMembers = 200'000;
  std::string body = "{";
  for (int i = 0; i < kMembers; ++i) body += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  auto parsed = parse_strict(body + "}");
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), static_cast<std::size_t>(kMembers));
  EXPECT_EQ(parsed->begin().key(), "k0");
  EXPECT_EQ((*parsed)["k199999"], 199999);
  EXPECT_EQ(std::prev(parsed->end()).key(), "k199999");
  auto repeated = parse_strict(body + ",\"k7\":0}");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(), "duplicate field `k7`");
}

TEST(JsonFields, TypedReadsAndMessages) {
  // big is 2^32, one past the largest u32. ratio is written as an integer and must still read as a
  // double.
  auto doc = *parse_strict(R"({"enabled":"yes","count":-1,"ratio":3,"big":4294967296,"frac":1.5,"name":null,"ok":true})");
  EXPECT_EQ(field_bool(doc, "enabled").error(), "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(field_bool(doc, "missing").error(), "missing field `missing`");
  EXPECT_EQ(field_u32(doc, "count").error(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(field_u32(doc, "big").error(), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(field_u64(doc, "frac").error(), "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(*field_f64(doc, "ratio"), 3.0);
  EXPECT_EQ(*field_f32(doc, "frac"), 1.5f);
  EXPECT_EQ(*field_bool(doc, "ok"), true);
  EXPECT_FALSE(optional_string(doc, "name")->has_value());
  EXPECT_FALSE(optional_string(doc, "absent")->has_value());
  EXPECT_EQ(optional_string(doc, "ok").error(), "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(require_object(OrderedJson::array(), "struct VadConfigData").error(),
            "invalid type: sequence, expected struct VadConfigData");
  EXPECT_EQ(invalid_type(OrderedJson(2.0), "a string"), "invalid type: floating point `2.0`, expected a string");
}

TEST(JsonLocated, SpansPathsAndTheFirstValueOnly) {
  const std::string text = "{\"a\":[1, {\"b\":true}],\n\"c\":\"x\"} trailing";
  auto located = parse_located_prefix(text);
  ASSERT_TRUE(located);
  // Span ends are offsets one past the last character of a value, and items follows the members or
  // elements in document order.
  EXPECT_EQ(located->span.end, text.find(" trailing"));
  ASSERT_EQ(located->span.items.size(), 2u);
  const auto& a = located->span.items[0];
  ASSERT_EQ(a.items.size(), 2u);
  EXPECT_EQ(a.items[0].end, text.find("1,") + 1);
  EXPECT_EQ(a.items[1].items[0].end, text.find("true") + 4);
  EXPECT_EQ(json_line_column(text, located->span.items[1].end), (std::pair<std::size_t, std::size_t>{2, 7}));

  auto dup = parse_located_prefix(R"({"a":{"k":1,"k":2}})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, JsonReadError::Kind::DuplicateKey);
  // Column 15 is the closing quote of the second k. The path names the object holding the clash,
  // while the syntax error below names the value being read.
  EXPECT_EQ(dup.error().message, "duplicate field `k` at line 1 column 15");
  EXPECT_EQ(dup.error().path, "a");
  auto bad = parse_located_prefix(R"({"a":[1,{"b":nul}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, JsonReadError::Kind::Syntax);
  EXPECT_EQ(bad.error().path, "a[1].b");
  // The whole-document reader keeps refusing what follows the value.
  EXPECT_FALSE(parse_strict(text));
}

TEST(JsonLocated, LaterKeyWinsOnlyInTheObjectsNamed) {
  const std::string text = R"({"m":{"k":1,"j":[2],"k":[3,4]},"n":{"k":1}})";
  const LaterKeyWins in_m = [](std::string_view path) { return path == "m"; };
  auto merged = parse_located_prefix(text, in_m);
  ASSERT_TRUE(merged) << merged.error().message;
  // k keeps its first place and takes its later value, so it still comes before j.
  EXPECT_EQ(to_compact(merged->value), R"({"m":{"k":[3,4],"j":[2]},"n":{"k":1}})");
  // The kept key's span is the later value's, its elements included.
  const auto& m = merged->span.items[0];
  ASSERT_EQ(m.items.size(), 2u);
  EXPECT_EQ(m.items[0].end, text.find("]}") + 1);
  EXPECT_EQ(m.items[0].items.size(), 2u);
  EXPECT_EQ(m.items[1].end, text.find("],") + 1);

  auto outside = parse_located_prefix(R"({"m":{},"n":{"k":1,"k":2}})", in_m);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message, "duplicate field `k` at line 1 column 22");
  // The predicate is asked about the object that holds the keys: here that is the root, not m, so
  // the repeated m is refused.
  EXPECT_FALSE(parse_located_prefix(R"({"m":{},"m":{}})", in_m));
}

}  // namespace
}  // namespace corvane::util
