// Test support: a private temporary folder per test, environment variables set for the length of a test, and
// the small file helpers that go with them. Header-only; meant for test binaries.
//
//   util::testing::TempDir tmp("cz-prefs", util::testing::TempDir::Home::Isolate);
//   // HOME is tmp.home(), XDG_CONFIG_HOME is tmp.config_home(); both come back when `tmp` ends.
//   util::testing::write_file(tmp.path() / "a.json", "{}");
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::util::testing {

// Sets or removes environment variables and puts back what each held before when it ends (or on restore()).
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { restore(); }

  ScopedEnv& set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
  }
  ScopedEnv& unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
    return *this;
  }
  // Back to the values seen before the first change, newest change undone first.
  void restore() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
    saved_.clear();
  }

 private:
  void remember(const std::string& name) {
    for (const auto& [known, value] : saved_) {
      if (known == name) return;
    }
    const char* value = std::getenv(name.c_str());
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A new, empty folder under the system temporary folder, removed with everything in it when the object ends.
// With Home::Isolate, HOME points at <path>/home (created), XDG_CONFIG_HOME at <path>/config, XDG_DATA_HOME,
// XDG_CACHE_HOME and XDG_STATE_HOME at <path>/data, /cache, /state (not created, so code under test that makes
// them can be checked), the user-folder overrides XDG_VIDEOS_DIR and XDG_DOCUMENTS_DIR are removed, and all of
// them are restored when the object ends.
class TempDir {
 public:
  enum class Home { Keep, Isolate };

  explicit TempDir(std::string_view prefix = "cz-test", Home home = Home::Keep) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
    path_ = pattern;
    if (home == Home::Isolate) {
      std::filesystem::create_directories(this->home());
      env_.set("HOME", this->home().string())
          .set("XDG_CONFIG_HOME", config_home().string())
          .set("XDG_DATA_HOME", (path_ / "data").string())
          .set("XDG_CACHE_HOME", (path_ / "cache").string())
          .set("XDG_STATE_HOME", (path_ / "state").string())
          .unset("XDG_VIDEOS_DIR")
          .unset("XDG_DOCUMENTS_DIR");
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    env_.restore();
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

  // Meaningful with Home::Isolate.
  std::filesystem::path home() const { return path_ / "home"; }
  std::filesystem::path config_home() const { return path_ / "config"; }
  // The application-data folder that the isolated XDG_CONFIG_HOME leads to (not created).
  std::filesystem::path app_data() const { return config_home() / "com.corvane.zyle"; }

  // Further variables to set or remove for this test; restored with the rest.
  ScopedEnv& env() { return env_; }

 private:
  std::filesystem::path path_;
  ScopedEnv env_;
};

// The whole file as bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the file with `text`, making missing parent folders first.
inline void write_file(const std::filesystem::path& file, std::string_view text) {
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The permission bits of a file or folder (0 when it cannot be read), such as 0600.
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

}  // namespace corvane::util::testing
