/*
 * Starts the client as a real child process inside a throwaway home folder and hands back how it
 * ended. The constructor makes the folder, `run` may then be called many times, and the destructor
 * deletes the folder with all that the runs left in it. Each run builds its argument and
 * environment lists, prepares standard input, spawns the child, polls until it ends and reads its
 * output back from two files in the home. Those two files are shared by all runs of one home, so
 * runs must follow one another, not overlap.
 */
#include "program_support.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvane::cli::testing {
namespace {

// A file that can't be opened gives an empty string, not an error, so a missing output file looks
// like no output.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// The pointers lead into the strings themselves, so `texts` must not grow or change while the list
// is in use.
std::vector<char*> spawn_list(std::vector<std::string>& texts) {
  std::vector<char*> list;
  for (auto& text : texts) list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

std::vector<std::string> environment_texts(const std::map<std::string, std::string>& environment) {
  std::vector<std::string> texts;
  for (const auto& [name, value] : environment) texts.push_back(name + "=" + value);
  return texts;
}

ProgramHome::ProgramHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-cli-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real folder name only after this
  // call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  std::filesystem::create_directories(root_ / "config");
}

ProgramHome::~ProgramHome() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void ProgramHome::write_file(const std::filesystem::path& path, const std::string& content) const {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::map<std::string, std::string> ProgramHome::environment(const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> env{{"HOME", root_.string()},
                                         {"XDG_CONFIG_HOME", (root_ / "config").string()},
                                         {"PATH", "/usr/bin:/bin"}};
  // Assignment, unlike insert, lets an entry in `extra` replace a default such as PATH.
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

ProgramRun ProgramHome::run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra_env,
                            bool stdin_terminal, const std::string& input_text) const {
  const auto out_path = root_ / "stdout.txt";
  const auto err_path = root_ / "stderr.txt";
  std::vector<std::string> argv_text{CORVANE_CLI_PROGRAM};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  auto argv = spawn_list(argv_text);
  auto env_text = environment_texts(environment(extra_env));
  auto envp = spawn_list(env_text);

  int input = -1;
  // -1 means no terminal is in use; the later write and closes test for it.
  int terminal_master = -1;
  int pipe_fds[2] = {-1, -1};
  if (stdin_terminal) {
    if (::openpty(&terminal_master, &input, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  } else {
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    input = pipe_fds[0];
    // Small enough for the pipe's buffer; then the end of input.
    if (!input_text.empty() && ::write(pipe_fds[1], input_text.data(), input_text.size()) < 0) {
      throw std::runtime_error("write to the pipe failed");
    }
    ::close(pipe_fds[1]);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  // Output goes to files, so a talkative child can't block on a full pipe while the parent only
  // polls. O_TRUNC drops the text of the previous run.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // posix_spawn returns its error number directly and takes argv[0] as a path, without searching
  // PATH.
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(input);
  if (spawned != 0) {
    if (terminal_master >= 0) ::close(terminal_master);
    throw std::runtime_error("posix_spawn failed");
  }
  if (terminal_master >= 0 && !input_text.empty() &&
      ::write(terminal_master, input_text.data(), input_text.size()) < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(terminal_master);
    throw std::runtime_error("write to the terminal failed");
  }
  ProgramRun run;
  int status = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // With WNOHANG, 0 means still running. After 60 seconds the child is killed and reaped, and
  // `status` then normally tells of a signal, so the exit code becomes -1.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Closed only now, because closing the master earlier would hang up the child's terminal.
  if (terminal_master >= 0) ::close(terminal_master);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  return run;
}

}  // namespace corvane::cli::testing
