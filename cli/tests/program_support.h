// Test support: runs the built corvane-zyle as a child process with exactly the environment a test gives it
// (its own HOME and XDG_CONFIG_HOME under a temporary folder), standard input a pipe or a pseudo-terminal, and
// answers its exit code and what it wrote to standard output and standard error.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace corvane::cli::testing {

// The version this build gives the client: what its version lines and its client-version header carry.
inline const std::string VERSION = CORVANE_CLI_VERSION;

struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Argument or environment lists for posix_spawn: pointers into `texts` (which must outlive them), null-ended.
std::vector<char*> spawn_list(std::vector<std::string>& texts);
// The "NAME=value" texts of an environment.
std::vector<std::string> environment_texts(const std::map<std::string, std::string>& environment);

class ProgramHome {
 public:
  ProgramHome();
  ~ProgramHome();
  ProgramHome(const ProgramHome&) = delete;
  ProgramHome& operator=(const ProgramHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // Where the client looks for the desktop application's files.
  std::filesystem::path app_folder() const { return root_ / "config" / "com.corvane.zyle"; }
  void write_file(const std::filesystem::path& path, const std::string& content) const;

  // HOME, XDG_CONFIG_HOME and PATH plus `extra` (which may override them; an empty value is kept as set).
  std::map<std::string, std::string> environment(const std::map<std::string, std::string>& extra = {}) const;

  // `input` is what the program reads on standard input (a pipe, or typed at the pseudo-terminal) before its end.
  ProgramRun run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra_env = {},
                 bool stdin_terminal = false, const std::string& input = "") const;

 private:
  std::filesystem::path root_;
};

}  // namespace corvane::cli::testing
