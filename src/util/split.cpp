/*
 * Scans forward once, cutting at each separator; the tail is pushed even when empty, so "a," split
 * at ',' gives "a" and "".
 */
#include "util/split.h"

namespace corvane::util {

std::vector<std::string_view> split_keeping_empty(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace corvane::util
