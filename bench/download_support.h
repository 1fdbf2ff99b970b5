// Support of the download benchmarks: a range-aware loopback file server in a child process whose bytes are
// generated on the fly (so the figures measured are the client's alone), the client's resident-memory figures,
// and the read-back check of a downloaded file. Header-only; benchmarks only.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process_memory.h"

namespace corvane::bench {

namespace fs = std::filesystem;

// The body of every file: byte i is pattern()[i % kPeriod]; each period starts with "GGUF", so a served file
// passes a model file's signature check. The buffer holds two periods, so any run of up to kPeriod bytes from any
// offset is one contiguous slice of it.
constexpr std::size_t kPeriod = 65521;
inline const std::vector<char>& pattern() {
  static const std::vector<char> bytes = [] {
    std::vector<char> out(2 * kPeriod);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::size_t at = i % kPeriod;
      out[i] = at < 4 ? "GGUF"[at] : static_cast<char>((at * 2654435761u) >> 24);
    }
    return out;
  }();
  return bytes;
}

// ---- The server (child process) ------------------------------------------------------------------------------

inline bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

// One request per connection: GET of a known path, "Range: bytes=N-" answered with 206 (416 past the end).
inline void serve_one(int fd, const std::map<std::string, std::uint64_t>& files) {
  std::string head;
  char chunk[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return;
    head.append(chunk, static_cast<std::size_t>(got));
  }
  const auto sp1 = head.find(' ');
  const auto sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::optional<std::uint64_t> from;
  if (auto at = lower.find("\r\nrange: bytes="); at != std::string::npos) {
    from = std::stoull(head.substr(at + std::strlen("\r\nrange: bytes=")));
  }
  const auto file = files.find(path);
  std::string out;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  if (file == files.end()) {
    out = "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  } else if (from && *from >= file->second) {
    out = "HTTP/1.1 416 Range Not Satisfiable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  } else {
    begin = from.value_or(0);
    end = file->second;
    out = from ? fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\n", begin, end - 1, end)
               : std::string("HTTP/1.1 200 OK\r\n");
    out += fmt::format("Connection: close\r\nContent-Length: {}\r\n\r\n", end - begin);
  }
  if (!send_all(fd, out.data(), out.size())) return;
  const auto& bytes = pattern();
  for (std::uint64_t at = begin; at < end;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPeriod, end - at));
    if (!send_all(fd, bytes.data() + at % kPeriod, n)) return;
    at += n;
  }
}

// The listening socket is made here so the port is known before the fork; the child answers until it is told to
// end (or its parent dies).
class PatternServer {
 public:
  explicit PatternServer(const std::map<std::string, std::uint64_t>& files) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    pattern();  // built before the fork: both sides share it
    child_ = ::fork();
    if (child_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      while (true) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EINTR) continue;
          ::_exit(1);
        }
        serve_one(fd, files);
        ::close(fd);
      }
    }
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  ~PatternServer() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (child_ > 0) {
      ::kill(child_, SIGTERM);
      int status = 0;
      ::waitpid(child_, &status, 0);
    }
  }
  PatternServer(const PatternServer&) = delete;
  PatternServer& operator=(const PatternServer&) = delete;

  bool running() const { return child_ > 0; }
  std::string base(const std::string& prefix) const { return fmt::format("http://127.0.0.1:{}{}", port_, prefix); }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  pid_t child_ = -1;
};

// ---- The client's memory ---------------------------------------------------------------------------------------

// Reads VmRSS every few milliseconds on its own thread and keeps the highest figure.
class RssSampler {
 public:
  RssSampler()
      : thread_([this] {
          while (!stop_.load()) {
            peak_kib_.store(std::max(peak_kib_.load(), status_kib("VmRSS")));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~RssSampler() { stop(); }
  std::uint64_t stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return peak_kib_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> peak_kib_{0};
  std::thread thread_;
};

// Whether the file holds exactly the server's bytes, read back in 1 MiB pieces.
inline bool matches_pattern(const fs::path& path, std::uint64_t size) {
  std::error_code ec;
  if (fs::file_size(path, ec) != size || ec) return false;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(1u << 20);
  const auto& bytes = pattern();
  for (std::uint64_t at = 0; at < size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
    if (!in.read(buffer.data(), static_cast<std::streamsize>(want))) return false;
    for (std::size_t done = 0; done < want;) {
      const std::size_t n = std::min(kPeriod, want - done);
      if (std::memcmp(buffer.data() + done, bytes.data() + (at + done) % kPeriod, n) != 0) return false;
      done += n;
    }
    at += want;
  }
  return true;
}

// The time and resident memory of one download, watched from its making to `stop()`: the growth is the larger of
// the sampled peak and the kernel's high-water mark (where it can be reset) over the resident set at the start.
class DownloadWatch {
 public:
  DownloadWatch()
      : peak_reset_(reset_peak()), before_kib_(status_kib("VmRSS")), started_(std::chrono::steady_clock::now()) {}

  void stop() {
    elapsed_s_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    sampled_kib_ = sampler_.stop();
    hwm_kib_ = peak_reset_ ? status_kib("VmHWM") : 0;
  }

  // Sets the benchmark's counters and prints one line of figures under `bench`.
  void report(benchmark::State& state, const char* bench, std::uint64_t bytes, double goal_mib, std::size_t reports,
              bool verified) const {
    const std::uint64_t peak_kib = std::max(sampled_kib_, hwm_kib_);
    const double growth_mib = static_cast<double>(peak_kib > before_kib_ ? peak_kib - before_kib_ : 0) / 1024.0;
    const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    const double throughput = mib / elapsed_s_;
    state.counters["rss_before_mib"] = static_cast<double>(before_kib_) / 1024.0;
    state.counters["rss_growth_mib"] = growth_mib;
    state.counters["throughput_mib_s"] = throughput;
    state.counters["goal_met"] = growth_mib <= goal_mib ? 1 : 0;
    state.counters["verified"] = verified ? 1 : 0;
    fmt::print(stderr,
               "{}: {:.1f} MiB in {:.2f} s = {:.0f} MiB/s; resident before {:.1f} MiB, growth {:.1f} MiB (sampled "
               "peak {:.1f}, VmHWM {}), goal {:.0f} MiB {}; {} progress reports; bytes {}\n",
               bench, mib, elapsed_s_, throughput, static_cast<double>(before_kib_) / 1024.0, growth_mib,
               static_cast<double>(sampled_kib_) / 1024.0,
               peak_reset_ ? fmt::format("{:.1f}", static_cast<double>(hwm_kib_) / 1024.0) : "not resettable",
               goal_mib, growth_mib <= goal_mib ? "met" : "MISSED", reports, verified ? "verified" : "DIFFER");
  }

 private:
  bool peak_reset_;
  std::uint64_t before_kib_;
  std::chrono::steady_clock::time_point started_;
  RssSampler sampler_;
  double elapsed_s_ = 0.0;
  std::uint64_t sampled_kib_ = 0;
  std::uint64_t hwm_kib_ = 0;
};

}  // namespace corvane::bench
