#include "util/uuid.h"

#include <gtest/gtest.h>
#include <string_view>


namespace corvane::util {
namespace {

TEST(RandomUuid, IsVersionFourLowerCaseAndDiffersPerCall) {
  const std::string a = random_uuid_v4();
  const std::string b = random_uuid_v4();
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t i = 0; i < id.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(id[i], '-') << id;
      } else {
        EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
  }
}

}  // namespace
}  // namespace corvane::util
