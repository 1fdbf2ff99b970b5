// Golden files of the tests: a test's output compared with the file kept beside the test, line by line, so a
// failure names the lines that differ. With CORVANE_UPDATE_GOLDEN set the file is written from the output first
// (the way a golden file is made, or remade after a deliberate change).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace corvane::util::testing {

inline void expect_matches_golden(const std::filesystem::path& path, const std::string& actual) {
  if (std::getenv("CORVANE_UPDATE_GOLDEN")) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << actual;
  }
  std::ifstream golden(path, std::ios::binary);
  ASSERT_TRUE(golden) << path;
  const std::string expected((std::istreambuf_iterator<char>(golden)), std::istreambuf_iterator<char>());
  std::istringstream want(expected), got(actual);
  for (std::string w, g; std::getline(want, w) && std::getline(got, g);) EXPECT_EQ(g, w) << path;
  EXPECT_EQ(actual.size(), expected.size()) << path;
}

}  // namespace corvane::util::testing
