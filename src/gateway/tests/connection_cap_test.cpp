// The connection cap under a busy script, through the real route table and its real authentication: a script
// keeps twice the cap in keep-alive connections, each asking for the meeting list (a few milliseconds of work
// over 1,000 meetings) again and again with its key and connecting anew whenever the listener ends one. A newcomer
// that asks on a fresh connection is still answered, and the listener never holds more sockets than its cap and
// the one being accepted (counted from this process's descriptors, every few milliseconds).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway/tests/served_gateway_support.h"

namespace corvane::gateway {
namespace {

using testing::Client;
using testing::eventually;

// The sockets that the listener on `port` has accepted and not yet closed, by inode: the descriptors of this
// process that are connected sockets whose own port is the listener's (the clients' sockets have ports of their
// own, and a connection still in the listen queue has no descriptor).
std::set<ino_t> accepted_sockets(std::uint16_t port) {
  std::set<ino_t> sockets;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return sockets;
  while (const dirent* entry = ::readdir(folder)) {
    const int fd = std::atoi(entry->d_name);
    struct stat status {};
    if (entry->d_name[0] == '.' || ::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
    sockaddr_in local{};
    socklen_t size = sizeof local;
    int listening = 0;
    socklen_t flag_size = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port) {
      continue;
    }
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_size) == 0 && listening) continue;
    sockets.insert(status.st_ino);
  }
  ::closedir(folder);
  return sockets;
}

// The descriptors are listed while they change, so one listing may show a socket closed during it beside its
// successor. A socket in two listings in turn was open all the time between them: the sockets common to both
// were all open at the end of the first.
std::size_t open_together(std::uint16_t port) {
  const std::set<ino_t> before = accepted_sockets(port);
  const std::set<ino_t> after = accepted_sockets(port);
  std::size_t n = 0;
  for (ino_t inode : after) n += before.contains(inode);
  return n;
}

class BusyScriptAtTheCap : public testing::ServedGatewayTest {
 protected:
  static constexpr std::size_t kCap = 16;

  void SetUp() override {
    ServedGatewayTest::SetUp();
    auto lease = pool_.acquire();
    ASSERT_TRUE(lease);
    auto tx = database::Transaction::begin(lease->get(), database::Transaction::Mode::Immediate);
    ASSERT_TRUE(tx);
    for (int i = 0; i < 1000; ++i) {
      const std::string created = fmt::format("2025-03-01T09:{:02}:{:02}+00:00", i / 60 % 60, i % 60);
      ASSERT_TRUE(lease->get().execute(
          "INSERT INTO meetings (id, title, created_at, updated_at, status) VALUES (?, ?, ?, ?, 'completed')",
          {fmt::format("m-{:04}", i), fmt::format("Weekly planning {}", i), created, created}));
    }
    ASSERT_TRUE(tx->commit());
    build_served();
    script_token_ = provision({"read"}).token.raw;
    newcomer_token_ = provision({"read"}).token.raw;
    ServeOptions options;
    options.max_connections = kCap;
    port_ = serve(nullptr, options);
  }

  static constexpr std::string_view kList = "/v1/meetings?limit=200";

  std::string script_token_;
  std::string newcomer_token_;
  std::uint16_t port_ = 0;
};

TEST_F(BusyScriptAtTheCap, ANewcomerIsAnsweredAndTheListenerKeepsToItsCap) {
  constexpr int kScript = 2 * static_cast<int>(kCap);
  constexpr int kTries = 20;
  const std::string auth = "Authorization: Bearer " + script_token_ + "\r\n";
  {
    Client alone(port_);
    const auto began = std::chrono::steady_clock::now();
    auto reply = alone.get(std::string(kList), auth);
    ASSERT_TRUE(reply && reply->result_int() == 200);
    std::printf("one meeting list alone: %.1f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
  }
  std::atomic<bool> running{true};
  std::atomic<int> script_answers{0};
  std::vector<std::thread> script;
  for (int i = 0; i < kScript; ++i) {
    script.emplace_back([&] {
      while (running.load()) {
        Client client(port_);
        while (running.load()) {
          auto reply = client.get(std::string(kList), auth);
          if (!reply || reply->result_int() != 200) break;
          ++script_answers;
          if (!reply->keep_alive()) break;
        }
      }
    });
  }
  std::atomic<std::size_t> most_open{0};
  std::thread sampler([&] {
    while (running.load()) {
      most_open = std::max(most_open.load(), open_together(port_));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const bool busy = eventually([&] { return script_answers.load() >= 200; });
  int answered = 0;
  for (int i = 0; i < kTries; ++i) {
    Client newcomer(port_);
    auto reply = newcomer.get(std::string(kList), "Authorization: Bearer " + newcomer_token_ + "\r\n");
    answered += reply && reply->result_int() == 200;
  }
  running = false;
  for (auto& thread : script) thread.join();
  sampler.join();
  std::printf("%d of %d newcomers answered beside %d answers to the script; at most %zu connections open\n",
              answered, kTries, script_answers.load(), most_open.load());
  ASSERT_TRUE(busy) << script_answers.load() << " answers to the script";
  EXPECT_GE(answered, kTries - 1) << answered << " of " << kTries << " newcomers answered";
  EXPECT_LE(most_open.load(), kCap + 1) << "the cap and the one being accepted";
}

}  // namespace
}  // namespace corvane::gateway
