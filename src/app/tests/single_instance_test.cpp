#include "app/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <condition_variable>

#include "app/neighbours.h"
#include "app/tests/lifecycle_test_support.h"
#include "shell/headless/headless_shell.h"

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
  ASSERT_TRUE(notify_singleton(path(), {"/bin/app"}, ::getuid()));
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
