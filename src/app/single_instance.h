// Single-instance forwarding. At start the plug-in tries to reach an earlier process through a Unix-domain
// socket in the user's runtime folder; when one answers, this launch sends it its working folder and arguments
// and ends with exit code 0. Otherwise a stale socket is removed and this process listens, serving later
// launches one at a time (each gets 2 s to deliver its message) and handing them to the second-instance callback.
//
// The socket lives in $XDG_RUNTIME_DIR when that is a folder of ours that nobody else may enter, else in a 0700
// folder of our own under the temp folder; the socket file is 0600. Both sides check the other's uid with
// SO_PEERCRED: a listener of another user is not told anything, a client of another user is dropped.
//
// Message: working folder (UTF-8, empty when unknown), two zero bytes, the arguments joined by single zero bytes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/shell.h"
#include "util/result.h"

namespace corvane::app::single_instance {

inline constexpr std::string_view PLUGIN_NAME = "single-instance";
inline constexpr std::chrono::milliseconds CLIENT_LIMIT{2000};
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{100};

// The identifier with "." and "-" turned into "_", then "_si.sock".
std::string socket_file_name(std::string_view identifier);
// The private folder of the socket (created 0700 when it is the fallback under the temp folder).
util::Result<std::filesystem::path> socket_folder();
util::Result<std::filesystem::path> socket_path(std::string_view identifier);

struct Message {
  std::string working_folder;
  std::vector<std::string> args;
  bool operator==(const Message&) const = default;
};
std::string encode_message(std::string_view working_folder, const std::vector<std::string>& args);
// Splits at the first two zero bytes; without them: empty folder and one empty argument.
Message decode_message(std::string_view text);

// Why notify_singleton failed: the errno of the failing call (ENOENT and ECONNREFUSED mean "nobody listens").
struct NotifyError {
  int code = 0;
  std::string text;
};

// Connects, checks that the listener runs as `trusted_uid`, and sends the message.
std::expected<void, NotifyError> notify_singleton(const std::filesystem::path& path,
                                                  const std::vector<std::string>& args, uid_t trusted_uid);
// Removes the file; every error is ignored.
void socket_cleanup(const std::filesystem::path& path);

using Callback = std::function<void(std::vector<std::string> args, std::string working_folder)>;

struct ListenerOptions {
  uid_t trusted_uid = 0;  // clients of any other uid are dropped
  std::chrono::milliseconds client_limit = CLIENT_LIMIT;
};

// The listener: binds the socket (0600) and serves clients in turn on its own thread until stopped.
class Listener {
 public:
  ~Listener();  // stop()
  static util::Result<std::unique_ptr<Listener>> start(const std::filesystem::path& path, Callback callback,
                                                       ListenerOptions options);
  void stop();

 private:
  Listener() = default;
  void serve();
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  Callback callback_;
  ListenerOptions options_;
  std::thread thread_;
};

struct PluginOptions {
  std::vector<std::string> args;                 // this process's arguments, the program path first
  std::filesystem::path path;                    // empty: socket_path(APP_IDENTIFIER)
  uid_t trusted_uid = static_cast<uid_t>(-1);    // -1: this process's uid
  std::chrono::milliseconds client_limit = CLIENT_LIMIT;
  std::function<void(int)> exit_process;         // empty: flush the log and end the process
};

// The plug-in "single-instance": forwards or listens at set-up, removes the socket file on the exit event.
class Plugin final : public shell::Plugin {
 public:
  Plugin(PluginOptions options, std::function<void(shell::Shell&, std::vector<std::string>, std::string)> callback);
  std::string name() const override { return std::string(PLUGIN_NAME); }
  util::Status setup(shell::Shell& shell) override;
  void on_run_event(shell::Shell& shell, shell::RunEvent& event) override;
  bool listening() const;

 private:
  PluginOptions options_;
  std::function<void(shell::Shell&, std::vector<std::string>, std::string)> callback_;
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::unique_ptr<Listener> listener_;
};

// The application's callback: logs the launch and raises the main window unless it carried a deep link.
void on_second_instance(shell::Shell& shell, const std::vector<std::string>& args, const std::string& working_folder);

}  // namespace corvane::app::single_instance
