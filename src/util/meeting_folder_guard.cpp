#include "util/meeting_folder_guard.h"

#include <system_error>

namespace corvane::util {

namespace fs = std::filesystem;

bool is_meeting_folder_name(std::string_view name) {
  constexpr std::string_view shape = "_dddd-dd-dd_dd-dd";
  if (name.size() < shape.size() || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string_view stamp = name.substr(name.size() - shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char want = shape[i];
    const char got = stamp[i];
    if (want == 'd' ? (got < '0' || got > '9') : got != want) return false;
  }
  return true;
}

bool strictly_inside(const fs::path& path, const fs::path& root) {
  auto pi = path.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri) {
    if (ri->empty()) continue;  // a trailing separator
    if (pi == path.end() || *pi != *ri) return false;
    ++pi;
  }
  for (; pi != path.end(); ++pi) {
    if (!pi->empty()) return true;
  }
  return false;
}

Result<fs::path> guard_meeting_folder(const fs::path& folder, const fs::path& recordings_root) {
  auto refuse = [&] { return fail(folder.string() + " is not a meeting folder"); };
  if (!folder.is_absolute() || !recordings_root.is_absolute()) return refuse();
  std::error_code ec;
  const fs::path real = fs::canonical(folder, ec);
  if (ec) return refuse();
  const fs::path real_root = fs::canonical(recordings_root, ec);
  if (ec) return refuse();
  if (!strictly_inside(real, real_root) || !is_meeting_folder_name(real.filename().string())) return refuse();
  if (!fs::is_directory(real, ec)) return refuse();
  return real;
}

}  // namespace corvane::util
