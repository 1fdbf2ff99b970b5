/*
 * Pins the exact text that the UTF-8, number, debug and time helpers produce, mostly as input and
 * expected output side by side. Two number tests generate their inputs instead and compare
 * json_f64 with strtod and with display_f64, so the forms check one another. A change of a single
 * character in any of these outputs fails here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <limits>

#include "util/debug_format.h"
#include "util/number_format.h"
#include "util/time_format.h"
#include "util/utf8.h"

namespace corvane::util {
namespace {

TEST(Utf8, CountCutTrimLower) {
  EXPECT_EQ(utf8_scalar_count("Réunion ☕"), 9u);
  // The literal is split because `\xff` followed by `b` would be read as one longer hex escape.
  // The invalid byte counts as one.
  EXPECT_EQ(utf8_scalar_count("a\xff" "b"), 3u);
  // The limit counts characters, not bytes: "Ré" is two characters in three bytes.
  EXPECT_EQ(utf8_cut("Réunion", 2), "Ré");
  EXPECT_EQ(utf8_cut("😀x", 1), "😀");
  EXPECT_EQ(utf8_cut("ab", 5), "ab");
  EXPECT_EQ(utf8_trim("\u00a0\u3000 hi there\n\u2003"), "hi there");
  EXPECT_EQ(utf8_trim(" \u200b "), "\u200b");  // zero-width space is not white space
  // The capital sigma becomes σ at the start of the word but ς at its end, so lowering depends on
  // the neighbours.
  EXPECT_EQ(utf8_to_lower("ÉCOLE ΣΟΦΟΣ"), "école σοφος");
  // Upper-casing can lengthen the text: one ß becomes two letters.
  EXPECT_EQ(utf8_to_upper("straße"), "STRASSE");
  EXPECT_TRUE(is_valid_utf8("ü"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_EQ(utf8_lossy("a\xf0\x9f\x98" "b\xff"), "a\uFFFDb\uFFFD");  // truncated sequence counts once
}

// The JSON form's positional layout is the display form's with ".0" after a whole number, and reads back
// exactly, over doubles of every magnitude the positional layout covers and beyond.
TEST(NumberForms, JsonFormReadsBackAndMatchesTheDisplayLayout) {
  // A fixed non-zero seed makes the sequence the same on every run; with this shift and xor
  // generator a zero state would stay zero for ever.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 200000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The shift leaves 53 bits, and dividing by 2^53 gives a value from 0 up to but not including
    // 1 without rounding.
    const double mantissa = static_cast<double>(state >> 11) / 9007199254740992.0;
    // The exponent runs from -22 to 21, which reaches past both ends of the positional layout.
    const double v = (i % 2 ? -1 : 1) * mantissa * std::pow(10.0, static_cast<int>(state % 44) - 22);
    const std::string json = json_f64(v);
    ASSERT_EQ(std::strtod(json.c_str(), nullptr), v) << json;
    // The display form has no exponent, so there's nothing to compare once the JSON form uses one.
    if (json.find('e') != std::string::npos || v == 0) continue;
    const std::string display = display_f64(v);
    ASSERT_EQ(json, display.find('.') == std::string::npos ? display + ".0" : display) << json;
  }
}

// Short decimals (the common times and confidences) take their own road in the JSON form: the same bytes as the
// shortest digits laid out, for every count of decimals and magnitude, signs and neighbours included.
TEST(NumberForms, ShortDecimalsWriteTheirShortestDigits) {
  const double scales[] = {1.0, 10.0, 100.0, 1000.0, 10000.0};
  // Every k below 2000 is tried, then steps of 997 keep the run short while still reaching large
  // values.
  for (std::int64_t k = 1; k < 200000; k += (k < 2000 ? 1 : 997)) {
    for (double scale : scales) {
      for (double magnitude : {1.0, 1e3, 1e6, 1e8}) {
        const double base = static_cast<double>(k) * magnitude / scale;
        // The neighbours are one representable step away and need many more digits; writing them
        // as the short decimal would fail the strtod check.
        for (double v : {base, -base, std::nextafter(base, 0.0), std::nextafter(base, 1e300)}) {
          const std::string json = json_f64(v);
          ASSERT_EQ(std::strtod(json.c_str(), nullptr), v) << json;
          if (json.find('e') != std::string::npos) continue;
          const std::string display = display_f64(v);
          ASSERT_EQ(json, display.find('.') == std::string::npos ? display + ".0" : display) << json;
        }
      }
    }
  }
}

TEST(NumberForms, Table) {
  struct Row {
    double value;
    const char* json;
    const char* display;
    const char* debug;
  };
  // The switch to an exponent differs by form. JSON and debug stay positional at 1e15 and change
  // at 1e16, but for small values debug changes at 0.00001 while JSON waits until 1e-7. Display
  // stays positional in every row that has one. 9007199254740993 is 2^53 + 1, which a double can't
  // hold, so it prints as ...992.
  const Row rows[] = {
      {1.0, "1.0", "1", "1.0"},
      {-0.0, "-0.0", "-0", "-0.0"},
      {0.1, "0.1", "0.1", "0.1"},
      {1e15, "1000000000000000.0", "1000000000000000", "1000000000000000.0"},
      {1e16, "1e16", "10000000000000000", "1e16"},
      {1.5e300, "1.5e300", nullptr, "1.5e300"},
      {0.0001, "0.0001", "0.0001", "0.0001"},
      {0.00001, "0.00001", "0.00001", "1e-5"},
      {1e-7, "1e-7", "0.0000001", "1e-7"},
      {123456.789, "123456.789", "123456.789", "123456.789"},
      {-2.5, "-2.5", "-2.5", "-2.5"},
      {-0.000012345, "-0.000012345", "-0.000012345", "-1.2345e-5"},
      {-1e16, "-1e16", "-10000000000000000", "-1e16"},
      {9007199254740993.0, "9007199254740992.0", "9007199254740992", "9007199254740992.0"},
      {static_cast<double>(0.2f), "0.20000000298023224", "0.20000000298023224", "0.20000000298023224"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(json_f64(r.value), r.json) << r.json;
    if (r.display) EXPECT_EQ(display_f64(r.value), r.display) << r.json;
    EXPECT_EQ(debug_f64(r.value), r.debug) << r.json;
  }
  // JSON has no way to write NaN or infinity, so both become null.
  EXPECT_EQ(json_f64(std::nan("")), "null");
  EXPECT_EQ(json_f64(-std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(display_f64(std::nan("")), "NaN");
  EXPECT_EQ(debug_f64(std::numeric_limits<double>::infinity()), "inf");
  // The float form finds the shortest digits for a float; widened to double, the same value needs
  // the long text in the table above.
  EXPECT_EQ(display_f32(0.2f), "0.2");
  EXPECT_EQ(debug_f32(1.1920929e-7f), "1.1920929e-7");
}

TEST(DebugForm, TextsOptionalsLists) {
  EXPECT_EQ(debug_str("a\"b\\c\n\t\x1b é"), R"("a\"b\\c\n\t\u{1b} é")");
  // Unlike utf8_lossy, the debug form keeps an invalid byte readable as an escape.
  EXPECT_EQ(debug_str("x\xff"), R"("x\xff")");
  EXPECT_EQ(debug_form(std::optional<std::string>()), "None");
  EXPECT_EQ(debug_form(std::optional<std::string>("mic")), R"(Some("mic"))");
  EXPECT_EQ(debug_form(std::vector<std::string>{"a", "b"}), R"(["a", "b"])");
  EXPECT_EQ(debug_form(std::vector<int>{}), "[]");
  EXPECT_EQ(debug_form(std::optional<double>(2.0)), "Some(2.0)");
  EXPECT_EQ(debug_form(true), "true");
}

TEST(TimeForms, Rfc3339AndPatterns) {
  const TimePoint base = from_unix_millis(1714559400000);  // 2024-05-01T10:30:00Z
  using std::chrono::nanoseconds;
  EXPECT_EQ(rfc3339(base), "2024-05-01T10:30:00+00:00");
  EXPECT_EQ(rfc3339(base + nanoseconds(123000000)), "2024-05-01T10:30:00.123+00:00");
  // The fraction is written with none, three, six or nine digits, whichever is the fewest that
  // loses nothing: .1234 needs six.
  EXPECT_EQ(rfc3339(base + nanoseconds(123400000)), "2024-05-01T10:30:00.123400+00:00");
  EXPECT_EQ(rfc3339(base + nanoseconds(1)), "2024-05-01T10:30:00.000000001+00:00");
  EXPECT_EQ(rfc3339(base, FractionDigits::Millis, true), "2024-05-01T10:30:00.000Z");
  EXPECT_EQ(format_time(base, "%Y-%m-%d_%H-%M"), "2024-05-01_10-30");
  EXPECT_EQ(format_time(base + nanoseconds(5000000), "%Y%m%dT%H%M%S%.3fZ"), "20240501T103000.005Z");
  // `%.f` brings its own dot and writes nothing for a zero fraction, so no stray dot follows the
  // seconds.
  EXPECT_EQ(format_time(base, "%F %T%.f %:z %z %a %b %%"), "2024-05-01 10:30:00 +00:00 +0000 Wed May %");

  struct Parse {
    const char* text;
    bool ok;
    std::int64_t ms;
  };
  // A lower-case `t` or a space may stand between date and time, but an offset is required. 12:30
  // at +02:00 is 10:30 UTC, and digits beyond the millisecond are cut off. Impossible dates and
  // trailing text fail.
  const Parse parses[] = {
      {"2024-05-01T10:30:00+00:00", true, 1714559400000},
      {"2024-05-01t10:30:00.5Z", true, 1714559400500},
      {"2024-05-01 12:30:00.123456789+02:00", true, 1714559400123},
      {"2024-05-01T10:30:00", false, 0},
      {"2024-02-30T10:30:00Z", false, 0},
      {"2024-05-01T10:30:00Zjunk", false, 0},
      {"not a time", false, 0},
  };
  for (const auto& p : parses) {
    auto r = parse_rfc3339(p.text);
    EXPECT_EQ(r.has_value(), p.ok) << p.text;
    if (r && p.ok) EXPECT_EQ(to_unix_millis(*r), p.ms) << p.text;
  }
  EXPECT_EQ(parse_rfc3339("2024-05-01T10:30").error(), "premature end of input");

  auto naive = parse_time("2024-05-01 10:30", "%Y-%m-%d %H:%M");
  ASSERT_TRUE(naive);
  // Without an offset in the pattern the field stays empty, and utc() takes the time as UTC
  // already.
  EXPECT_FALSE(naive->offset_seconds);
  EXPECT_EQ(to_unix_millis(naive->utc()), 1714559400000);
  auto zoned = parse_time("2024-05-01T12:30:00.250+02:00", "%FT%T%.f%:z");
  ASSERT_TRUE(zoned);
  EXPECT_EQ(to_unix_millis(zoned->utc()), 1714559400250);
  EXPECT_FALSE(parse_time("2024-05-01 10:30 extra", "%Y-%m-%d %H:%M"));
}

}  // namespace
}  // namespace corvane::util
