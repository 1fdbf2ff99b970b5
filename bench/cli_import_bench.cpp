// `corvane-zyle jobs import` of a 1 GiB file, the program run as a child against a loopback stub gateway that
// reads and discards the upload. Goal: the upload is streamed, so the child's peak resident size stays within
// 16 MiB of a `health` run's (the program's own floor). Reports both peaks, their difference and the upload's
// throughput; fails the run when the goal is missed or a child fails.
//
// The file is sparse (no disk space, no page-cache warm-up needed): what is measured is the client's memory and
// its copying, not the disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// A gateway thread on the loopback serves two runs of the program as a child process, first a
// health command and then the import of a 1 GiB file, and the kernel's accounting of each child
// gives its peak memory. The gateway counts the body bytes it throws away, and the figures are
// accepted only when both children exit with 0 and that count reaches the file's size. The gateway
// must be listening before the arguments are built, because its port is known only then.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// 1,073,741,824 bytes: the size of the sparse file, the least the gateway must have discarded, and
// the amount the throughput is worked out from.
constexpr std::uint64_t FILE_BYTES = 1ull << 30;
constexpr double GOAL_MIB = 16.0;

// One connection at a time: read the head, discard the body Content-Length announces, answer by route.
class DiscardingGateway {
 public:
  DiscardingGateway() {
    // The port stays 0 in the zeroed address, so bind picks a free one and getsockname reads it
    // back for base_url.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("cli_import_bench: listen");
      std::exit(1);
    }
    port_ = ntohs(address.sin_port);
    // Started last, since serve() uses fd_ at once. A client that connects before the thread runs
    // waits in the listen backlog.
    thread_ = std::thread([this] { serve(); });
  }
  ~DiscardingGateway() {
    // The order matters: the flag ends the loop, join waits for it, and only then is the socket
    // closed, so the thread never polls a descriptor that is closed or reused.
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint64_t discarded() const { return discarded_.load(); }

 private:
  void serve() {
    std::vector<char> buffer(1 << 20);
    while (!stopping_) {
      pollfd pfd{fd_, POLLIN, 0};
      // The 50 ms limit lets an idle loop look at stopping_ again; without it the destructor's
      // join would wait for a connection that never comes.
      if (::poll(&pfd, 1, 50) <= 0) continue;
      const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::string head;
      std::size_t end = std::string::npos;
      while (end == std::string::npos) {
        const ssize_t n = ::read(connection, buffer.data(), buffer.size());
        if (n <= 0) break;
        head.append(buffer.data(), static_cast<std::size_t>(n));
        // The whole head is searched after each read, so a blank line split between two reads is
        // still found.
        end = head.find("\r\n\r\n");
      }
      if (end == std::string::npos) {
        ::close(connection);
        continue;
      }
      std::uint64_t remaining = content_length(head.substr(0, end));
      // The read that completes the head may also bring the start of the body. With 1000 bytes
      // read and the blank line at 200, 1000 - 204 = 796 bytes already belong to the body and are
      // counted here.
      const std::uint64_t already = std::min<std::uint64_t>(remaining, head.size() - (end + 4));
      remaining -= already;
      discarded_ += already;
      while (remaining > 0) {
        // Asking for no more than what remains ends the loop exactly at the body's end, so it
        // doesn't block on a client that keeps the connection open for its answer. If the client
        // closes early, the count stays short.
        const ssize_t n = ::read(connection, buffer.data(), std::min<std::uint64_t>(buffer.size(), remaining));
        if (n <= 0) break;
        remaining -= static_cast<std::uint64_t>(n);
        discarded_ += static_cast<std::uint64_t>(n);
      }
      const std::string body = head.starts_with("GET /v1/whoami")  ? R"({"token_id":"bench","scopes":["read","write"]})"
                               : head.starts_with("POST /v1/jobs/import") ? R"({"job_id":"bench"})"
                                                                           : R"({"status":"ok"})";
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      [[maybe_unused]] const ssize_t sent = ::write(connection, answer.data(), answer.size());
      ::close(connection);
    }
  }

  static std::uint64_t content_length(std::string head) {
    // Header names are case-insensitive, so the head is lowered before the search.
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto at = head.find("\r\ncontent-length:");
    // 17 is the length of the search text: CR and LF, the 14 letters and hyphen of the name, and
    // the colon. strtoull skips the space after it and stops at the next CR. Without the header
    // the body counts as empty.
    return at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 17, nullptr, 10);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Both atomics cross threads: this one is set by the destructor and read by serve(), while
  // discarded_ is written by serve() and read by the benchmark.
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> discarded_{0};
  std::thread thread_;
};

struct ChildRun {
  bool ok = false;
  double peak_mib = 0;
  double seconds = 0;
};

// The program with `args`, its own HOME and a token in the environment; output to /dev/null.
ChildRun run_program(const fs::path& home, const std::vector<std::string>& args) {
  std::vector<std::string> text{CORVANE_CLI_PROGRAM};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of text, so text must not change until the spawn is done; envp
  // depends on env_text in the same way.
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text{"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                    "PATH=/usr/bin:/bin", "CORVANE_ZYLE_TOKEN=bench"};
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ChildRun run;
  if (spawned != 0) return run;
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this child alone. RUSAGE_CHILDREN would give the largest peak of all
  // children so far, which would mix the two runs.
  if (::wait4(pid, &status, 0, &usage) != pid) return run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // Linux reports ru_maxrss in KiB, so 20480 becomes 20.0 MiB.
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return run;
}

void BM_JobsImportOneGiB(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "corvane-import-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const fs::path home = pattern;
  fs::create_directories(home / "config");
  const fs::path file = home / "meeting.wav";
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(FILE_BYTES)) != 0) {
      state.SkipWithError("cannot make the sparse file");
      return;
    }
    ::close(fd);
  }
  DiscardingGateway gateway;
  const std::vector<std::string> server{"--server", gateway.base_url(), "--timeout", "600"};
  auto args = [&](std::vector<std::string> tail) {
    // The server options go in front of the subcommand, giving for example --server, its address,
    // --timeout, 600, health.
    tail.insert(tail.begin(), server.begin(), server.end());
    return tail;
  };
  ChildRun health;
  ChildRun import;
  for (auto _ : state) {
    health = run_program(home, args({"health"}));
    import = run_program(home, args({"jobs", "import", "--file", file.string()}));
  }
  fs::remove_all(home);
  // The count covers the bodies of all requests and may exceed the file's size, so only a smaller
  // count is a failure.
  if (!health.ok || !import.ok || gateway.discarded() < FILE_BYTES) {
    state.SkipWithError("a child failed or the upload did not arrive whole");
    return;
  }
  const double over = import.peak_mib - health.peak_mib;
  // The seconds run from the spawn to the child's exit, so start-up is included: 2 s gives 1024 /
  // 2 = 512 MiB/s.
  const double throughput = static_cast<double>(FILE_BYTES) / (1024.0 * 1024.0) / import.seconds;
  state.counters["health_peak_MiB"] = health.peak_mib;
  state.counters["import_peak_MiB"] = import.peak_mib;
  state.counters["over_health_MiB"] = over;
  state.counters["MiB_per_s"] = throughput;
  std::printf("jobs import of 1 GiB: %.1f s, %.0f MiB/s; peak %.1f MiB against health's %.1f MiB (+%.1f, goal %.0f)\n",
              import.seconds, throughput, import.peak_mib, health.peak_mib, over, GOAL_MIB);
  // Checked after the printed line, so the figures are shown even when the goal is missed.
  if (over > GOAL_MIB) state.SkipWithError("the import's peak resident size is over the goal");
}

BENCHMARK(BM_JobsImportOneGiB)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
