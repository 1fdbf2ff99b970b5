#include "app/single_instance.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "app/neighbours.h"
#include "app/tests/lifecycle_test_support.h"
#include "shell/headless/headless_shell.h"
#include "util/process.h"

namespace corvane::app::single_instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SingleInstanceMessage, RoundTripAndMalformedInput) {
  struct Case {
    std::string folder;
    std::vector<std::string> args;
  };
  for (const auto& c : {Case{"/home/u", {"/bin/app"}}, Case{"", {"/bin/app", "", "third"}},
                        Case{"/w", {"/bin/app", "corvanezyle://x"}}}) {
    auto encoded = encode_message(c.folder, c.args);
    EXPECT_EQ(decode_message(encoded), (Message{c.folder, c.args}));
  }
  EXPECT_EQ(decode_message(std::string_view("no pair\0here", 12)), (Message{"", {""}}));
  EXPECT_EQ(socket_file_name("com.corvane-zyle"), "com_corvane_zyle_si.sock");
}

TEST(SingleInstanceMessage, DeepLinkArgumentsDoNotRaiseTheWindow) {
  struct Case {
    std::vector<std::string> args;
    bool focus;
  };
  for (const auto& c : {Case{{}, true}, Case{{"/app"}, true}, Case{{"/app", "--flag"}, true},
                        Case{{"/app", "corvanezyle://m/1"}, false}, Case{{"/app", "  CorvaneZyle:x"}, false},
                        Case{{"/app", "corvane\tzyle:x"}, false}, Case{{"/app", "corvanezyle"}, true}}) {
    EXPECT_EQ(second_instance_should_focus(c.args), c.focus) << (c.args.size() > 1 ? c.args[1] : "");
  }
}

class ListenerFixture : public ::testing::Test {
 protected:
  fs::path path() const { return folders_.runtime() / "test_si.sock"; }

  std::unique_ptr<Listener> listen(uid_t trusted) {
    auto listener = Listener::start(
        path(),
        [this](std::vector<std::string> args, std::string folder) {
          std::lock_guard lock(mutex_);
          received_.push_back({std::move(folder), std::move(args)});
          cv_.notify_all();
        },
        {.trusted_uid = trusted});
    EXPECT_TRUE(listener) << listener.error();
    return listener ? std::move(*listener) : nullptr;
  }
  bool wait_for_messages(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return received_.size() >= n; });
  }

  lifecycle_testing::TempUserFolders folders_{"single"};
  lifecycle_testing::LogCapture log_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Message> received_;
};

TEST_F(ListenerFixture, ForwardsArgumentsAndDropsASilentClientAfterTwoSeconds) {
  auto listener = listen(::getuid());
  ASSERT_TRUE(listener);
  EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A client that connects and says nothing holds the next one back for the 2 s limit only.
  int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path().c_str());
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  std::vector<std::string> args{"/bin/app", "", "third"};
  ASSERT_TRUE(notify_singleton(path(), args, ::getuid()));
  ASSERT_TRUE(wait_for_messages(1));
  EXPECT_EQ(received_.front().args, args);
  EXPECT_EQ(received_.front().working_folder, fs::current_path().string());
  EXPECT_TRUE(log_.has("single_instance dropped a client that sent nothing for 2s"));
  ::close(silent);
}

TEST_F(ListenerFixture, NeitherSideTrustsAnotherUser) {
  auto listener = listen(::getuid() + 1);
  ASSERT_TRUE(listener);
  // The listener may drop this client before its write ends, so the client's own answer depends on timing.
  (void)notify_singleton(path(), {"/bin/app"}, ::getuid());
  // The client of "another user" was dropped before anything was read.
  for (int i = 0; i < 3000 && !log_.has("single_instance dropped a client of another user"); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(log_.has("single_instance dropped a client of another user"));
  listener.reset();
  socket_cleanup(path());

  auto ours = listen(::getuid());
  auto refused = notify_singleton(path(), {"/bin/app", "secret"}, ::getuid() + 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EPERM);
  ours.reset();
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(received_.empty());
}

TEST_F(ListenerFixture, PluginRemovesAStaleSocketListensAndCleansUpAtExit) {
  {
    // A socket file nobody listens on, as a killed instance leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  int exits = 0;
  Plugin plugin({.args = {"/bin/app"}, .path = path(), .exit_process = [&](int) { ++exits; }},
                [](shell::Shell&, std::vector<std::string>, std::string) {});
  shell::ShellHooks hooks;
  hooks.app_data_dir = []() -> util::Result<fs::path> { return fs::temp_directory_path(); };
  auto shell = std::move(*shell::HeadlessShell::build(std::move(hooks)));
  ASSERT_TRUE(plugin.setup(*shell));
  EXPECT_TRUE(plugin.listening());
  EXPECT_EQ(exits, 0);

  // A later launch reaches it and is told to end with code 0.
  int second_exit = -1;
  Plugin second({.args = {"/bin/app"}, .path = path(), .exit_process = [&](int code) { second_exit = code; }}, {});
  ASSERT_TRUE(second.setup(*shell));
  EXPECT_EQ(second_exit, 0);
  EXPECT_FALSE(second.listening());

  shell::RunEvent exit_event;
  exit_event.kind = shell::RunEventKind::Exit;
  plugin.on_run_event(*shell, exit_event);
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(ListenerFixture, AnOversizedMessageIsRefusedByBothSidesWithoutAStall) {
  auto listener = listen(::getuid());
  ASSERT_TRUE(listener);
  const std::string huge(1 << 20, 'x');

  // The sender refuses before writing anything.
  const auto before = std::chrono::steady_clock::now();
  auto refused = notify_singleton(path(), {"/bin/app", huge}, ::getuid());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EMSGSIZE);

  // A raw client that writes 1 MiB is cut off after the limit, and the next launch is served.
  int raw = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path().c_str());
  ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::size_t sent = 0;
  while (sent < huge.size()) {
    ssize_t n = ::send(raw, huge.data() + sent, huge.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(raw);
  EXPECT_LT(sent, huge.size());
  ASSERT_TRUE(notify_singleton(path(), {"/bin/app", "next"}, ::getuid()));
  ASSERT_TRUE(wait_for_messages(1));
  EXPECT_LT(std::chrono::steady_clock::now() - before, CLIENT_LIMIT);
  std::lock_guard lock(mutex_);
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_.front().args, (std::vector<std::string>{"/bin/app", "next"}));
  EXPECT_TRUE(log_.has("single_instance dropped a client whose message exceeds 65536 bytes"));
}

TEST_F(ListenerFixture, SimultaneousLaunchesLeaveOneInstanceAndEachRemovesOnlyItsOwnSocket) {
  shell::ShellHooks hooks;
  hooks.app_data_dir = []() -> util::Result<fs::path> { return fs::temp_directory_path(); };
  auto shell = std::move(*shell::HeadlessShell::build(std::move(hooks)));
  for (int pair = 0; pair < 20; ++pair) {
    std::atomic<int> forwarded{0};
    auto make = [&] {
      return std::make_unique<Plugin>(
          PluginOptions{.args = {"/bin/app"}, .path = path(), .exit_process = [&](int) { ++forwarded; }},
          Plugin::AppCallback{});
    };
    auto a = make(), b = make();
    std::thread ta([&] { ASSERT_TRUE(a->setup(*shell)); });
    std::thread tb([&] { ASSERT_TRUE(b->setup(*shell)); });
    ta.join();
    tb.join();
    ASSERT_EQ(a->listening() + b->listening(), 1) << "pair " << pair;
    EXPECT_EQ(forwarded, 1);
    // The one that forwarded has nothing of its own to remove; the listener removes its socket.
    (a->listening() ? b : a)->close();
    EXPECT_TRUE(fs::exists(path()));
    a->close();
    b->close();
    EXPECT_FALSE(fs::exists(path()));
  }

  // A socket bound later by another process at the same path is left alone.
  auto first = std::make_unique<Plugin>(PluginOptions{.args = {"/bin/app"}, .path = path()}, Plugin::AppCallback{});
  ASSERT_TRUE(first->setup(*shell));
  ASSERT_TRUE(first->listening());
  socket_cleanup(path());
  auto other = listen(::getuid());
  ASSERT_TRUE(other);
  first->close();
  EXPECT_TRUE(fs::exists(path()));
}

TEST_F(ListenerFixture, ALaunchDuringTheQuitIsAnsweredButNotHandedOn) {
  shell::ShellHooks hooks;
  hooks.app_data_dir = []() -> util::Result<fs::path> { return fs::temp_directory_path(); };
  auto shell = std::move(*shell::HeadlessShell::build(std::move(hooks)));
  std::atomic<int> handed{0};
  Plugin plugin({.args = {"/bin/app"}, .path = path(), .close_after_exit_sequence = true},
                [&](shell::Shell&, std::vector<std::string>, std::string) { ++handed; });
  ASSERT_TRUE(plugin.setup(*shell));
  ASSERT_TRUE(notify_singleton(path(), {"/bin/app"}, ::getuid()));
  for (int i = 0; i < 1000 && handed == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(handed, 1);

  shell::RunEvent exit_event;
  exit_event.kind = shell::RunEventKind::Exit;
  plugin.on_run_event(*shell, exit_event);
  EXPECT_TRUE(fs::exists(path()));
  ASSERT_TRUE(notify_singleton(path(), {"/bin/app"}, ::getuid()));
  for (int i = 0; i < 1000 && !log_.has("answered and ignored"); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(log_.has("a launch arrived while this instance quits - answered and ignored"));
  plugin.close();
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_EQ(handed, 1);
}

// ---- A holder in another process ------------------------------------------------------------------------------

constexpr const char* kHolderPath = "CZ_SI_HOLDER_PATH";
constexpr const char* kHolderMainEnds = "CZ_SI_HOLDER_MAIN_ENDS";

// Run by the tests below in a child process: listens on the socket (never accepting: the kernel still queues
// connections), says so on its output, and keeps a second thread asleep; with kHolderMainEnds its main thread then
// ends, as a process being killed during a long move looks until its last thread finishes.
TEST(SingleInstanceHolder, ListensForTheTests) {
  const char* path = std::getenv(kHolderPath);
  if (path == nullptr) GTEST_SKIP() << "only run by the holder tests";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  std::thread([] {
    std::this_thread::sleep_for(60s);
    ::_exit(0);
  }).detach();
  std::cout << "LISTENING" << std::endl;
  if (std::getenv(kHolderMainEnds) != nullptr) ::pthread_exit(nullptr);  // the process lives on in the sleeper
  std::this_thread::sleep_for(60s);
  ::_exit(0);
}

class HolderFixture : public ListenerFixture {
 protected:
  // Starts the holder child and waits until it listens.
  util::ChildGuard start_holder(bool main_ends) {
    std::vector<std::string> argv{"/usr/bin/env", std::string(kHolderPath) + "=" + path().string()};
    if (main_ends) argv.push_back(std::string(kHolderMainEnds) + "=1");
    argv.push_back(fs::read_symlink("/proc/self/exe").string());
    argv.push_back("--gtest_filter=SingleInstanceHolder.ListensForTheTests");
    // The main thread's end unwinds through the test runner, which must not catch it.
    argv.push_back("--gtest_catch_exceptions=0");
    auto child = util::ChildGuard::spawn(argv, {.pipe_stdout = true});
    EXPECT_TRUE(child) << child.error();
    if (!child) return {};
    for (;;) {
      auto line = child->read_stdout_line(10s);
      if (!line || line->end != util::LineRead::End::Line) {
        ADD_FAILURE() << "the holder never listened";
        break;
      }
      if (line->line == "LISTENING\n") break;
    }
    return std::move(*child);
  }
  // The state letter of /proc/<pid>/stat, once it is one of `states` (at most 10 s).
  static bool wait_for_state(pid_t pid, std::string_view states) {
    for (int i = 0; i < 1000; ++i) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto close = text.rfind(')');
      if (close != std::string::npos && close + 2 < text.size() && states.find(text[close + 2]) != std::string::npos)
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // A launch through the plug-in on the fixture's shell (which outlives the test's plug-ins); the exit code it was
  // told to end with, or -1 when it stayed.
  int launch(Plugin& plugin) {
    exit_code_ = -1;
    EXPECT_TRUE(plugin.setup(*shell_));
    return exit_code_;
  }
  PluginOptions options() {
    return {.args = {"/bin/app"}, .path = path(), .exit_process = [this](int code) { exit_code_ = code; }};
  }
  static std::unique_ptr<shell::HeadlessShell> make_shell() {
    shell::ShellHooks hooks;
    hooks.app_data_dir = []() -> util::Result<fs::path> { return fs::temp_directory_path(); };
    return std::move(*shell::HeadlessShell::build(std::move(hooks)));
  }
  std::unique_ptr<shell::HeadlessShell> shell_ = make_shell();
  int exit_code_ = -1;
};

TEST_F(HolderFixture, ALaunchBecomesFirstWhenTheHoldersMainThreadHasEnded) {
  auto holder = start_holder(true);
  ASSERT_TRUE(holder.running());
  ASSERT_TRUE(wait_for_state(holder.pid(), "Z"));
  EXPECT_TRUE(process_is_ending(holder.pid()));
  Plugin plugin(options(), {});
  EXPECT_EQ(launch(plugin), -1);
  EXPECT_TRUE(plugin.listening());
  // The new instance owns the socket: a later launch is forwarded to it.
  Plugin later(options(), {});
  EXPECT_EQ(launch(later), 0);
  holder.kill();
  plugin.close();
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(HolderFixture, AStoppedHolderIsStillForwardedTo) {
  auto holder = start_holder(false);
  ASSERT_TRUE(holder.running());
  ASSERT_EQ(::kill(holder.pid(), SIGSTOP), 0);
  ASSERT_TRUE(wait_for_state(holder.pid(), "Tt"));
  EXPECT_FALSE(process_is_ending(holder.pid()));
  Plugin plugin(options(), {});
  EXPECT_EQ(launch(plugin), 0);
  EXPECT_FALSE(plugin.listening());
  holder.kill();
}

TEST(SingleInstanceLog, LongArgumentListsAreCut) {
  EXPECT_EQ(logged_args({"/bin/app", "x"}), "[\"/bin/app\", \"x\"]");
  auto cut = logged_args({"/bin/app", std::string(5000, 'a')});
  EXPECT_LT(cut.size(), MAX_LOGGED_ARGS_BYTES + 40);
  EXPECT_NE(cut.find("bytes in all)"), std::string::npos);
}

TEST(SingleInstanceFolder, FallsBackToAPrivateFolderWhenTheRuntimeFolderIsShared) {
  lifecycle_testing::TempUserFolders folders("folder");
  fs::permissions(folders.runtime(), fs::perms::all);
  auto folder = socket_folder();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_NE(*folder, folders.runtime());
  EXPECT_EQ(fs::status(*folder).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::permissions(folders.runtime(), fs::perms::owner_all);
  EXPECT_EQ(*socket_folder(), folders.runtime());
}

}  // namespace
}  // namespace corvane::app::single_instance
