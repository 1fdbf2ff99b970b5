/*
 * Walks a recordings tree into a sorted list of files and sizes, and answers the questions about
 * disk and names that come before a copy. The walk fails as a whole on its first error, so a
 * returned manifest is not a partial one. check_case_collisions relies on the manifest's order for
 * which path of a pair it names first.
 */
#include "recordings/transfer_manifest.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <system_error>

#include "recordings/transfer_names.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/saturating.h"
#include "util/utf8.h"

namespace corvane::recordings {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "corvane::recordings::manifest";

// os_error_text takes an errno number, so codes from other categories use their own message.
std::string io_text(const std::error_code& ec) {
  return ec.category() == std::system_category() || ec.category() == std::generic_category()
             ? util::os_error_text(ec.value())
             : ec.message();
}

}  // namespace

bool is_transfer_artifact_name(std::string_view name) {
  return name == INTENT_MARKER_NAME || name.ends_with(TRANSFER_TMP_SUFFIX);
}

util::Result<Manifest> build_manifest(const fs::path& root) {
  Manifest out;
  // Pending folders wait on an explicit stack, so a deep tree does not deepen the call stack.
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return util::fail(io_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return util::fail(io_text(ec));
      const fs::path& path = it->path();
      // symlink_status reports the link itself, so a link to a folder is not pushed and cannot
      // lead out of the root or into a loop.
      const fs::file_status status = it->symlink_status(ec);
      if (ec) return util::fail(io_text(ec));
      if (fs::is_directory(status)) {
        stack.push_back(path);
      } else if (fs::is_regular_file(status)) {
        if (is_transfer_artifact_name(path.filename().native())) continue;
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) return util::fail(util::os_error_text(errno));
        out.entries.push_back({path.lexically_relative(root), static_cast<std::uint64_t>(st.st_size)});
      } else if (fs::is_symlink(status)) {
        CZ_WARN("manifest: skipping symlink (not copied) {}", util::redact_path(path));
      }
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop before
    // the check inside it can run.
    if (ec) return util::fail(io_text(ec));
  }
  // path::compare orders component by component; stable keeps the walk order among equal paths.
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const ManifestEntry& a, const ManifestEntry& b) { return a.relative.compare(b.relative) < 0; });
  out.file_count = out.entries.size();
  for (const auto& e : out.entries) out.total_bytes = util::saturating_add(out.total_bytes, e.size);
  return out;
}

std::optional<std::pair<fs::path, fs::path>> check_case_collisions(const Manifest& manifest) {
  std::map<std::string, const fs::path*> seen;
  for (const auto& e : manifest.entries) {
    auto key = util::utf8_to_lower(util::utf8_lossy(e.relative.native()));
    // emplace keeps the earlier entry: with "A/Take.wav" stored, "a/take.wav" finds its key
    // occupied and the two paths are returned.
    auto [at, fresh] = seen.emplace(std::move(key), &e.relative);
    if (!fresh) return std::make_pair(*at->second, e.relative);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> available_space_at(const fs::path& path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  struct statvfs st{};
  if (::statvfs(canonical.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 give 4096000 bytes.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

bool dir_exists_nonempty(const fs::path& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  // A regular file at the path cannot be listed, so it answers true.
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return it != fs::directory_iterator();
}

}  // namespace corvane::recordings
