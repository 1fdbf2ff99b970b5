#include "util/byte_range.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::util {
namespace {

constexpr ByteRange kWhole{};
constexpr ByteRange kRefused{ByteRange::Kind::Unsatisfiable};
constexpr ByteRange part(std::uint64_t first, std::uint64_t last) { return {ByteRange::Kind::Partial, first, last}; }

// The two servers' rules side by side: the audio server sends the whole file for a range that does not fit it
// (and reads "+5" as 5), the asset scheme shortens a last byte past the end and refuses the rest.
TEST(ByteRangeTest, EachServerAnswersARangeOutsideTheFileItsOwnWay) {
  const RangeRules whole_file{RangeOutsideFile::WholeFile, true, 0};
  const RangeRules shorten_or_refuse{RangeOutsideFile::ShortenOrRefuse, false, 0};
  struct Case {
    const char* header;
    std::uint64_t size;
    ByteRange whole_file;
    ByteRange shorten_or_refuse;
  };
  const Case cases[] = {
      // Inside the file: the same answer.
      {"bytes=0-99", 1000, part(0, 99), part(0, 99)},
      {"bytes=900-", 1000, part(900, 999), part(900, 999)},
      {"bytes=-100", 1000, part(900, 999), part(900, 999)},
      {"bytes=-2000", 1000, part(0, 999), part(0, 999)},
      {"bytes=0-0", 1, part(0, 0), part(0, 0)},
      // Outside the file.
      {"bytes=0-1000", 1000, kWhole, part(0, 999)},
      {"bytes=1000-", 1000, kWhole, kRefused},
      {"bytes=1000-2000", 1000, kWhole, kRefused},
      {"bytes=-0", 1000, kWhole, kRefused},
      {"bytes=0-", 0, kWhole, kRefused},
      {"bytes=-5", 0, kWhole, kRefused},
      // Not one byte range: the whole file for both.
      {"bytes=5-2", 1000, kWhole, kWhole},
      {"bytes=a-b", 1000, kWhole, kWhole},
      {"bytes=-", 1000, kWhole, kWhole},
      {"bytes=", 1000, kWhole, kWhole},
      {"items=0-1", 1000, kWhole, kWhole},
      {"", 1000, kWhole, kWhole},
      {"bytes=0-1,5-6", 1000, kWhole, kWhole},
      {"bytes=0-1-2", 1000, kWhole, kWhole},
      {"bytes= 0-1", 1000, kWhole, kWhole},
      {"bytes=18446744073709551616-", 1000, kWhole, kWhole},  // 2^64 overflows
      {"bytes=-99999999999999999999999", 1000, kWhole, kWhole},
      // A "+" only where the rules allow it.
      {"bytes=+5-+6", 1000, part(5, 6), kWhole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + " of " + std::to_string(c.size));
    EXPECT_EQ(parse_byte_range(c.header, c.size, whole_file), c.whole_file);
    EXPECT_EQ(parse_byte_range(c.header, c.size, shorten_or_refuse), c.shorten_or_refuse);
  }
}

TEST(ByteRangeTest, ALongRangeIsCutToTheCapFromItsFirstByte) {
  const RangeRules capped{RangeOutsideFile::ShortenOrRefuse, false, 4};
  EXPECT_EQ(parse_byte_range("bytes=1-", 10, capped), part(1, 4));
  EXPECT_EQ(parse_byte_range("bytes=-8", 10, capped), part(2, 5));
  EXPECT_EQ(parse_byte_range("bytes=2-3", 10, capped), part(2, 3));
}

TEST(ByteRangeTest, MediaContentTypesByExtensionInAnyCase) {
  EXPECT_EQ(media_content_type(".MP3"), "audio/mpeg");
  EXPECT_EQ(media_content_type(".m4a"), "audio/mp4");
  EXPECT_EQ(media_content_type(".Opus"), "audio/ogg");
  EXPECT_EQ(media_content_type(".mkv"), "video/x-matroska");
  EXPECT_EQ(media_content_type(".txt"), std::nullopt);
  EXPECT_EQ(media_content_type(""), std::nullopt);
}

}  // namespace
}  // namespace corvane::util
