// Test support: a private D-Bus daemon for one test, standing in for the session or the system bus, so that
// python3-dbusmock's templates can be put on it without touching the machine's buses. Header-only; meant for test
// binaries.
//
//   util::testing::PrivateBus bus;
//   if (!bus.ready()) GTEST_SKIP() << "no dbus-daemon";
//   env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
//
// The bus runs with a configuration of its own that lists no service folders: it starts nothing on demand, so a
// call to a name nobody owns yet (a mock still coming up, a keyring daemon not yet registered) fails at once
// instead of starting the machine's own program for that name, which could outlive the test and hold its
// output open.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include "util/process.h"
#include "util/testing/temp_dir.h"

namespace corvane::util::testing {

class PrivateBus {
 public:
  PrivateBus() : folder_("cz-bus") {
    if (!std::filesystem::exists("/usr/bin/dbus-daemon")) return;
    const auto config = folder_.path() / "bus.conf";
    write_file(config, configuration(folder_.path()));
    auto daemon = ChildGuard::spawn({"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                     "--print-address=1"},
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
  // A session bus's rules (anyone may own and call any name) on a socket in the bus's own folder.
  static std::string configuration(const std::filesystem::path& folder) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:dir=" + folder.string() + "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
  }

  TempDir folder_;  // declared first: the daemon ends before its folder goes
  ChildGuard daemon_;
  std::string address_;
};

}  // namespace corvane::util::testing
