// No client that holds connections open slowly locks the listener out, under a descriptor limit of 1,024 (a cap
// of 256 connections): 300 request bodies trickled a byte at a time, 250 server-sent waits of three read tokens,
// and 300 HTTP/2 streams whose bodies never come, each while a normal client's /health and meeting list keep
// answering; and two identical floods of requests with a bogus token leave the second no larger in memory than
// the first. Every attacker is a raw loopback socket (a client library would cost descriptors of its own).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "gateway/server/http2_session.h"
#include "gateway/tests/http2_frames.h"
#include "gateway/tests/served_gateway_support.h"
#include "util/utf8.h"

namespace corvane::gateway {
namespace {

using testing::Client;
using testing::eventually;

constexpr std::size_t kAttackers = 300;

// A blocking loopback socket to `port` with a receive time-out; -1 when it could not connect.
int connect_raw(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_raw(int fd, std::string_view bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// What the server has sent on `fd` until `enough` holds for it, the connection ends or it is silent for
// `silence`; `closed` tells whether it ended.
std::string read_raw(int fd, const std::function<bool(const std::string&)>& enough, bool* closed = nullptr,
                     std::chrono::milliseconds silence = std::chrono::seconds(3)) {
  timeval timeout{static_cast<time_t>(silence.count() / 1000), static_cast<suseconds_t>(silence.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string seen;
  char chunk[4096];
  for (;;) {
    const auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      if (closed) *closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      return seen;
    }
    seen.append(chunk, static_cast<std::size_t>(n));
    if (enough(seen)) return seen;
  }
}

// Whether the HTTP/2 frames in `bytes` (from their start) hold one of `type`.
bool has_frame(const std::string& bytes, std::uint8_t type) {
  for (std::size_t at = 0; at + 9 <= bytes.size();) {
    if (std::uint8_t(bytes[at + 3]) == type) return true;
    at += 9 + ((std::size_t(std::uint8_t(bytes[at])) << 16) | (std::size_t(std::uint8_t(bytes[at + 1])) << 8) |
               std::uint8_t(bytes[at + 2]));
  }
  return false;
}

// True once the server has closed `fd` (end of stream or reset), without waiting.
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char chunk[4096];
  for (;;) {
    const auto n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

struct Attackers {
  std::vector<int> fds;
  ~Attackers() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  std::size_t closed_by_server_count() const {
    return std::count_if(fds.begin(), fds.end(), [](int fd) { return fd < 0 || closed_by_server(fd); });
  }
};

// The resident memory of this process, in bytes.
std::size_t resident_bytes() {
  std::size_t pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

class SlowClients : public testing::ServedGatewayTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(1024, saved_.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    ServedGatewayTest::SetUp();
    jobs::JobSnapshot job;
    job.id = "job-running";
    job.state = jobs::JobState::Running;
    deps_->fake_host->jobs.push_back(job);
    build_served();
    token_ = provision({"read"}).token.raw;
    ServeOptions options;
    options.pace.header_deadline = std::chrono::seconds(1);
    options.pace.body_grace = std::chrono::seconds(1);
    options.pace.min_body_rate = 200;
    port_ = serve(nullptr, options);
  }
  void TearDown() override {
    ServedGatewayTest::TearDown();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

  // A normal client meanwhile, on fresh connections every 100 ms: /health, then the meeting list with the token.
  class Probe {
   public:
    Probe(std::uint16_t port, std::string token)
        : thread_([this, port, token = std::move(token)] {
            while (running_.load()) {
              for (const auto& [target, extra] : {std::pair<std::string, std::string>{"/health", ""},
                                                  {"/v1/meetings", "Authorization: Bearer " + token + "\r\n"}}) {
                Client client(port);
                auto reply = client.get(target, extra);
                if (reply && reply->result_int() == 200) {
                  ++ok_;
                } else {
                  ++failed_;
                }
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
          }) {}
    // Stops; answers {answered, not answered}.
    std::pair<int, int> stop() {
      running_ = false;
      thread_.join();
      return {ok_.load(), failed_.load()};
    }

   private:
    std::atomic<bool> running_{true};
    std::atomic<int> ok_{0}, failed_{0};
    std::thread thread_;
  };

  void expect_probe_answered(Probe& probe) {
    const auto [ok, failed] = probe.stop();
    EXPECT_GE(ok, 10);
    EXPECT_EQ(failed, 0) << ok << " answered";
  }

  rlimit saved_{};
  std::string token_;
  std::uint16_t port_ = 0;
};

TEST_F(SlowClients, TrickledBodiesAreCutOffWhileNormalClientsAreAnswered) {
  Attackers attack;
  const std::string head = fmt::format(
      "POST /v1/pair/request HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "Content-Length: 100000\r\n\r\n{{",
      port_);
  for (std::size_t i = 0; i < kAttackers; ++i) {
    attack.fds.push_back(connect_raw(port_));
    if (attack.fds.back() >= 0) send_raw(attack.fds.back(), head);
  }
  Probe probe(port_, token_);
  // A byte every 250 ms on every socket for 4 s: always some progress, never the rate.
  for (int round = 0; round < 16; ++round) {
    for (int fd : attack.fds) {
      if (fd >= 0) send_raw(fd, " ");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  expect_probe_answered(probe);
  EXPECT_TRUE(eventually([&] { return attack.closed_by_server_count() == kAttackers; }))
      << attack.closed_by_server_count() << " of " << kAttackers << " closed";
}

// Waits hold half the cap of 256 in all and a quarter per credential: the first credential's burst stops at its
// own limit, the next two share what is left of the half, a normal client is answered meanwhile, a wait for an
// unknown job is told 404 (not 429) though its credential is at its limit, and a wait whose client has gone
// gives its slot to the next one at once.
TEST_F(SlowClients, WaitsOfThreeCredentialsLeaveRoomAndFreeTheirSlotsWhenClosed) {
  const std::array<std::string, 3> tokens{token_, provision({"read"}).token.raw, provision({"read"}).token.raw};
  auto wait_request = [&](std::size_t who, std::string_view job) {
    return fmt::format("GET /v1/jobs/{}/wait HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n",
                       job, port_, tokens[who]);
  };
  // The status of the head that answers on `fd` (0: none came).
  auto status_of = [](int fd) {
    const std::string head =
        read_raw(fd, [](const std::string& seen) { return seen.find("\r\n\r\n") != std::string::npos; });
    return head.size() > 12 && head.starts_with("HTTP/1.1 ") ? std::stoi(head.substr(9, 3)) : 0;
  };
  Attackers attack;
  std::array<std::vector<int>, 3> waiting;
  std::array<std::size_t, 3> refused{};
  // Sends every wait of `whose` (a credential's index each), then reads their answers.
  auto flood = [&](const std::vector<std::size_t>& whose) {
    const std::size_t first = attack.fds.size();
    for (std::size_t who : whose) {
      attack.fds.push_back(connect_raw(port_));
      if (attack.fds.back() >= 0) send_raw(attack.fds.back(), wait_request(who, "job-running"));
    }
    for (std::size_t i = 0; i < whose.size(); ++i) {
      const int fd = attack.fds[first + i];
      if (fd < 0) continue;
      const int status = status_of(fd);
      if (status == 200) waiting[whose[i]].push_back(fd);
      refused[whose[i]] += status == 429;
    }
  };
  flood(std::vector<std::size_t>(130, 0));
  std::vector<std::size_t> others;
  for (std::size_t i = 0; i < 120; ++i) others.push_back(1 + i % 2);
  flood(others);
  EXPECT_EQ(waiting[0].size(), 64u) << "a quarter of the cap of 256";
  EXPECT_EQ(refused[0], 66u);
  EXPECT_EQ(waiting[1].size() + waiting[2].size(), 64u) << "half the cap in all";
  EXPECT_EQ(refused[1] + refused[2], 56u);

  Probe probe(port_, token_);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  expect_probe_answered(probe);

  Client unknown(port_);
  auto missing = unknown.get("/v1/jobs/job-missing/wait", "Authorization: Bearer " + token_ + "\r\n");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->result_int(), 404) << missing->body();

  ASSERT_FALSE(waiting[0].empty());
  const int gone = waiting[0].back();
  std::replace(attack.fds.begin(), attack.fds.end(), gone, -1);
  ::close(gone);
  const auto closed_at = std::chrono::steady_clock::now();
  bool reused = false;
  while (!reused && std::chrono::steady_clock::now() - closed_at < std::chrono::seconds(1)) {
    attack.fds.push_back(connect_raw(port_));
    ASSERT_GE(attack.fds.back(), 0);
    send_raw(attack.fds.back(), wait_request(0, "job-running"));
    reused = status_of(attack.fds.back()) == 200;
    if (!reused) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(reused) << "the closed wait's slot was still held a second later";
}

TEST_F(SlowClients, Http2StreamsWithoutTheirBodiesAreResetWhileNormalClientsAreAnswered) {
  using namespace testing;
  Attackers attack;
  const std::string path = "/v1/pair/request";
  const std::string block = std::string("\x83\x86\x04", 3) + static_cast<char>(path.size()) + path +
                            std::string("\x01\x09" "127.0.0.1", 11) + literal("content-type", "application/json") +
                            literal("content-length", "100000");
  const std::string opening =
      std::string(HTTP2_PREFACE) + frame(kSettings, 0, 0, "") + frame(kHeaders, kEndHeaders, 1, block);
  for (std::size_t i = 0; i < kAttackers; ++i) {
    attack.fds.push_back(connect_raw(port_));
    if (attack.fds.back() >= 0) send_raw(attack.fds.back(), opening);
  }
  Probe probe(port_, token_);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  expect_probe_answered(probe);
  // Each stream was reset (its body overdue) or its connection closed to make room.
  std::size_t ended = 0;
  for (int fd : attack.fds) {
    bool closed = false, reset = false;
    read_raw(
        fd, [&](const std::string& bytes) { return reset = has_frame(bytes, kRstStream); }, &closed,
        std::chrono::milliseconds(200));
    ended += closed || reset;
  }
  EXPECT_EQ(ended, kAttackers);
}

TEST_F(SlowClients, ASecondFloodOfBogusTokensTakesNoMoreMemoryThanTheFirst) {
  constexpr int kConnections = 20, kPerConnection = 2500, kBatch = 100;
  auto flood = [&] {
    std::vector<std::thread> senders;
    std::atomic<int> unauthorized{0};
    for (int c = 0; c < kConnections; ++c) {
      senders.emplace_back([&, c] {
        Client client(port_);
        const std::string one = fmt::format(
            "GET /v1/meetings HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer bogus-{}\r\n\r\n", c);
        std::string batch;
        for (int i = 0; i < kBatch; ++i) batch += one;
        for (int sent = 0; sent < kPerConnection; sent += kBatch) {
          if (!client.send(batch)) return;
          for (int i = 0; i < kBatch; ++i) {
            auto reply = client.reply();
            if (!reply) return;
            unauthorized += reply->result_int() == 401;
          }
        }
      });
    }
    for (auto& sender : senders) sender.join();
    request_writes::flush();
    return unauthorized.load();
  };
  EXPECT_EQ(flood(), kConnections * kPerConnection);
  const std::size_t after_first = resident_bytes();
  EXPECT_EQ(flood(), kConnections * kPerConnection);
  const std::size_t after_second = resident_bytes();
  std::printf("resident after the first flood %zu KiB, after the second %zu KiB\n", after_first / 1024,
              after_second / 1024);
  EXPECT_LE(after_second, after_first + 10u * 1024 * 1024)
      << "first " << after_first / 1024 << " KiB, second " << after_second / 1024 << " KiB";
}

}  // namespace
}  // namespace corvane::gateway
