/*
 * Finds an ffmpeg program by trying a fixed list of folders and remembers the answer for the life
 * of the process. FfmpegSearch::from_process takes a snapshot of the environment,
 * find_ffmpeg_path_internal walks the places and returns at the first hit, and ffmpeg_path keeps
 * that result. Folders that come from the environment or the executable are used only when
 * absolute, which keeps the working folder out of the search.
 */
#include "audio/ffmpeg/ffmpeg_locator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "util/debug_format.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::audio::ffmpeg {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "corvane::audio::ffmpeg";

// Unset and set-but-empty stay distinct: nullopt against "". The value is copied because the
// storage behind getenv may change with a later change of the environment.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// With the error_code overload a missing or unreachable path is simply false instead of an
// exception.
bool regular_file_at(const fs::path& candidate) {
  std::error_code ec;
  return fs::is_regular_file(candidate, ec);
}

// stat follows links, so a link to a program counts. The regular-file test is needed because
// folders usually carry execute bits too. Any of the three execute bits is enough, whoever owns
// the file.
bool is_executable_file(const fs::path& candidate) {
  struct stat st {};
  return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string shown(const fs::path& path) { return util::debug_str(util::redact_path(path)); }

// Splits at colons and tries the entries from left to right. "/usr/bin::bin:/opt/x" tests
// /usr/bin/ffmpeg and /opt/x/ffmpeg only.
std::optional<fs::path> search_path_env(const std::string& path_env) {
  std::string_view rest = path_env;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    // An empty or relative entry means the working folder (or a folder below it): never searched.
    if (!entry.empty() && entry.front() == '/') {
      const fs::path candidate = fs::path(std::string(entry)) / "ffmpeg";
      if (is_executable_file(candidate)) return candidate;
    }
    // Tested after the entry, so the last one, which has no colon behind it, is still tried.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::string default_target_triple() {
#if defined(__x86_64__)
  return "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
  return "aarch64-unknown-linux-gnu";
#else
  return "unknown-unknown-linux-gnu";
#endif
}

FfmpegSearch FfmpegSearch::from_process() {
  FfmpegSearch search;
  std::error_code ec;
  // The link names the running binary itself, whatever the working folder or argv[0]. If it cannot
  // be read, executable_dir stays unset and both steps that depend on it are skipped.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) search.executable_dir = exe.parent_path();
  search.path_env = env_text("PATH");
  search.home = env_text("HOME");
  search.target = env_text("TARGET");
  return search;
}

// The two exact names are tried first because a directory listing has no defined order; the
// listing only decides when neither exists.
std::optional<fs::path> find_bundled_ffmpeg(const fs::path& folder, const std::string& target) {
  for (const std::string& name : {std::string("ffmpeg"), "ffmpeg-" + target}) {
    const fs::path candidate = folder / name;
    if (regular_file_at(candidate)) return candidate;
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // "ffmpeg-" is 7 characters long, so the prefix with nothing after it does not count.
    const bool named = name == "ffmpeg" || (name.starts_with("ffmpeg-") && name.size() > 7);
    if (named && is_executable_file(it->path())) return it->path();
  }
  return std::nullopt;
}

std::optional<fs::path> find_ffmpeg_path_internal(const FfmpegSearch& search) {
  CZ_DEBUG("Starting search for ffmpeg executable");
  const std::string target = search.target.value_or(default_target_triple());
  // A relative folder would be resolved against the working folder; the same reason holds for the
  // test of HOME below.
  if (search.executable_dir && search.executable_dir->is_absolute()) {
    if (auto found = find_bundled_ffmpeg(*search.executable_dir, target)) {
      CZ_DEBUG("Found bundled ffmpeg: {}", shown(*found));
      return found;
    }
  }
  if (search.path_env) {
    if (auto found = search_path_env(*search.path_env)) {
      CZ_DEBUG("Found ffmpeg in PATH: {}", shown(*found));
      return found;
    }
    CZ_DEBUG("ffmpeg not found in PATH");
  }
  if (search.home && !search.home->empty() && search.home->front() == '/') {
    const fs::path bin = fs::path(*search.home) / ".local" / "bin";
    CZ_DEBUG("Checking $HOME/.local/bin: {}", shown(bin));
    const fs::path candidate = bin / "ffmpeg";
    // Only an executable regular file: anything else there (a folder named ffmpeg) would break every run.
    std::error_code ec;
    const auto st = fs::status(candidate, ec);
    if (!ec && fs::is_regular_file(st) && (st.permissions() & fs::perms::owner_exec) != fs::perms::none) {
      CZ_DEBUG("Found ffmpeg in $HOME/.local/bin: {}", shown(candidate));
      return candidate;
    }
    CZ_DEBUG("ffmpeg not found in $HOME/.local/bin");
  }
  // The installed program's private library folder, lib/corvane-zyle beside bin.
  if (search.executable_dir && search.executable_dir->is_absolute()) {
    // For an executable in /opt/app/bin this leads to /opt/app/lib/corvane-zyle. The ".." is left
    // in the returned path.
    const fs::path lib = *search.executable_dir / ".." / "lib" / "corvane-zyle";
    if (auto found = find_bundled_ffmpeg(lib, target)) {
      CZ_DEBUG("Found ffmpeg in Resources folder: {}", shown(*found));
      return found;
    }
    CZ_DEBUG("ffmpeg not found in Resources folder");
  }
  CZ_DEBUG("ffmpeg not found; returning None without auto-install");
  return std::nullopt;
}

// The reference stays valid until the process ends, and later changes of PATH or HOME do not alter
// the answer.
const std::optional<fs::path>& ffmpeg_path() {
  // Never destroyed: an encode or a rebuild let go of at the exit may still ask for it while static destruction
  // runs.
  static const auto* found = new std::optional<fs::path>(find_ffmpeg_path_internal(FfmpegSearch::from_process()));
  return *found;
}

}  // namespace corvane::audio::ffmpeg
