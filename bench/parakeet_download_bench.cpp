// A Parakeet model download of 1 GiB over loopback through the real download path (ModelDownloads, the libcurl
// client, the partial file, its sync and rename). Goal: the downloading process grows by at most 32 MiB of
// resident memory while it runs. The bytes are generated on the fly by a server in a child process, so the figures
// are the client's alone; the downloaded folder lives in a temporary folder removed at the end.
//
// Counters: "rss_growth_mib" (the highest resident set seen during the download, sampled and from VmHWM, less the
// resident set just before it), "throughput_mib_s", "goal_met" (1 or 0), and "verified" (1 when every byte read
// back matches what the server sent).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "parakeet_engine/model_download.h"
#include "parakeet_engine/parakeet_engine.h"
#include "shell/runtime.h"
#include "util/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::parakeet_engine;

constexpr std::uint64_t kEncoderBytes = 1ull << 30;
constexpr std::uint64_t kSmallFileBytes = 4096;
constexpr double kGoalMiB = 32.0;
constexpr const char* kModel = "parakeet-tdt-0.6b-v3-int8";

// The body of every file: byte i is pattern()[i % kPeriod]. The buffer holds two periods, so any run of up to
// kPeriod bytes from any offset is one contiguous slice of it.
constexpr std::size_t kPeriod = 65521;
const std::vector<char>& pattern() {
  static const std::vector<char> bytes = [] {
    std::vector<char> out(2 * kPeriod);
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = static_cast<char>(((i % kPeriod) * 2654435761u) >> 24);
    }
    return out;
  }();
  return bytes;
}

// ---- The server (child process) ------------------------------------------------------------------------------

bool send_all(int fd, const char* data, std::size_t n) {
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
void serve_one(int fd, const std::map<std::string, std::uint64_t>& files) {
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

// A "VmRSS" or "VmHWM" line of /proc/self/status, in KiB.
std::uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::stoull(line.substr(n + 1));
  }
  return 0;
}

// Resets VmHWM to the current resident set (Linux's clear_refs "5"); false where the kernel does not allow it.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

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
bool matches_pattern(const fs::path& path, std::uint64_t size) {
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

// ---- The benchmark ---------------------------------------------------------------------------------------------

void BM_DownloadOneGiBOverLoopback(benchmark::State& state) {
  util::testing::TempDir tmp("cz-parakeet-download-bench");
  Catalogue catalogue = Catalogue::built_in();
  ExpectedSizes sizes;
  std::map<std::string, std::uint64_t> served;
  for (auto& file : catalogue.int8_files) {
    file.min_size = 1;
    const std::uint64_t size = file.name == INT8_ENCODER_FILE ? kEncoderBytes : kSmallFileBytes;
    sizes.v3_int8[file.name] = size;
    served["/hub3/" + file.name] = size;
  }
  PatternServer server(served);
  if (!server.running()) return state.SkipWithError("the loopback server did not start");

  for (auto _ : state) {
    shell::Runtime runtime{2, 2};
    auto made = ParakeetEngine::new_with_models_dir(tmp.path(), catalogue);
    if (!made) return state.SkipWithError(made.error().c_str());
    auto engine = *made;
    DownloadOptions options;
    options.sources = {server.base("/hub3"), server.base("/hub2"), ""};
    options.sizes = sizes;
    engine->downloads().set_options(options);
    boost::asio::co_spawn(runtime.executor(), engine->discover_models(), boost::asio::use_future).get();

    std::uint64_t total = 0;
    for (const auto& [path, size] : served) total += size;
    const fs::path folder = tmp.path() / "parakeet" / kModel;
    fs::remove_all(folder);

    const bool peak_reset = reset_peak();
    const std::uint64_t before_kib = status_kib("VmRSS");
    std::size_t reports = 0;
    RssSampler sampler;
    const auto started = std::chrono::steady_clock::now();
    auto done = boost::asio::co_spawn(
                    runtime.executor(),
                    engine->downloads().download_model(kModel, [&reports](DetailedDownloadProgress) { ++reports; }),
                    boost::asio::use_future)
                    .get();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::uint64_t sampled_kib = sampler.stop();
    const std::uint64_t hwm_kib = peak_reset ? status_kib("VmHWM") : 0;
    if (!done) return state.SkipWithError(done.error().c_str());

    const std::uint64_t peak_kib = std::max(sampled_kib, hwm_kib);
    const double growth_mib = static_cast<double>(peak_kib > before_kib ? peak_kib - before_kib : 0) / 1024.0;
    const double throughput = static_cast<double>(total) / (1024.0 * 1024.0) / elapsed;
    const bool verified = matches_pattern(folder / INT8_ENCODER_FILE, kEncoderBytes);
    state.counters["rss_before_mib"] = static_cast<double>(before_kib) / 1024.0;
    state.counters["rss_growth_mib"] = growth_mib;
    state.counters["throughput_mib_s"] = throughput;
    state.counters["goal_met"] = growth_mib <= kGoalMiB ? 1 : 0;
    state.counters["verified"] = verified ? 1 : 0;
    fmt::print(stderr,
               "parakeet_download_bench: {:.1f} MiB in {:.2f} s = {:.0f} MiB/s; resident before {:.1f} MiB, growth "
               "{:.1f} MiB (sampled peak {:.1f}, VmHWM {}), goal {:.0f} MiB {}; {} progress reports; bytes {}\n",
               static_cast<double>(total) / (1024.0 * 1024.0), elapsed, throughput,
               static_cast<double>(before_kib) / 1024.0, growth_mib, static_cast<double>(sampled_kib) / 1024.0,
               peak_reset ? fmt::format("{:.1f}", static_cast<double>(hwm_kib) / 1024.0) : "not resettable",
               kGoalMiB, growth_mib <= kGoalMiB ? "met" : "MISSED", reports, verified ? "verified" : "DIFFER");
    fs::remove_all(folder);
  }
}
BENCHMARK(BM_DownloadOneGiBOverLoopback)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
