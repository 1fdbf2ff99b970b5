// Test support: a private D-Bus daemon for one test, standing in for the session or the system bus, so that
// python3-dbusmock's templates can be put on it without touching the machine's buses. Header-only; meant for test
// binaries.
//
//   util::testing::PrivateBus bus;
//   if (!bus.ready()) GTEST_SKIP() << "no dbus-daemon";
//   env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
//
// Given a configuration file, the daemon runs with that instead of the session configuration: one without
// service folders starts nothing on demand, so a call to a name nobody owns fails at once instead of spawning a
// program that may outlive the test.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include "util/process.h"

namespace corvane::util::testing {

class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& config = {}) {
    if (!std::filesystem::exists("/usr/bin/dbus-daemon")) return;
    const std::string configuration = config.empty() ? "--session" : "--config-file=" + config.string();
    auto daemon = ChildGuard::spawn({"/usr/bin/dbus-daemon", configuration, "--nofork", "--print-address=1"},
                                    {.pipe_stdout = true});
    if (!daemon) return;
    daemon_ = std::move(*daemon);
    std::string address;
    for (int i = 0; i < 100 && address.find('\n') == std::string::npos; ++i) {
      pollfd fd{daemon_.stdout_fd(), POLLIN, 0};
      if (::poll(&fd, 1, 50) <= 0) continue;
      char buffer[256];
      auto n = ::read(daemon_.stdout_fd(), buffer, sizeof buffer);
      if (n <= 0) break;
      address.append(buffer, static_cast<std::size_t>(n));
    }
    if (address.find('\n') == std::string::npos) return;
    address.resize(address.find('\n'));
    address_ = std::move(address);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus() { daemon_.kill(); }

  // Whether the daemon runs and told its address.
  bool ready() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  ChildGuard daemon_;
  std::string address_;
};

}  // namespace corvane::util::testing
