/*
 * Resolves links on both sides, then compares paths one component at a time. folder_inside_root
 * screens the stored text first and asks is_within_root last, so a folder comes back only after
 * passing both. The comparison of paths as written never reads the disk.
 */
#include "util/path_within.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

namespace corvane::util {

namespace fs = std::filesystem;

fs::path canonical_form(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) return path.lexically_normal();
  return resolved;
}

bool is_within_root(const fs::path& root, const fs::path& path) {
  const fs::path base = canonical_form(root);
  const fs::path target = canonical_form(path);
  auto b = base.begin();
  auto t = target.begin();
  for (; b != base.end(); ++b, ++t) {
    // A trailing separator of the root shows as an empty last component.
    if (b->empty() && std::next(b) == base.end()) return true;
    // Root /a/b against /a/bc differs at the last name, and against /a the target runs out first:
    // both are outside.
    if (t == target.end() || *b != *t) return false;
  }
  return true;
}

namespace {
std::vector<fs::path> written_components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p) {
    // A leading "." is kept, so "./a" and "a" differ, while "a/./b" equals "a/b".
    if (part.empty() || (part == "." && !out.empty())) continue;
    out.push_back(part);
  }
  return out;
}
}  // namespace

bool same_path_components(const fs::path& a, const fs::path& b) {
  return written_components(a) == written_components(b);
}

bool names_parent(const fs::path& path) {
  return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

std::optional<fs::path> folder_inside_root(const fs::path& root, std::string_view stored) {
  if (root.empty() || !root.is_absolute() || stored.empty()) return std::nullopt;
  const fs::path given{std::string(stored)};
  // Refused on the text alone: "x/../y" is turned down even though it would end inside the root.
  // An absolute text is judged by where it resolves.
  if (!given.is_absolute() && names_parent(given)) return std::nullopt;
  const fs::path folder = given.is_absolute() ? given : root / given;
  if (!is_within_root(root, folder)) return std::nullopt;
  return folder;
}

}  // namespace corvane::util
