// Single-instance forwarding. At start the plug-in tries to reach an earlier process through a Unix-domain
// socket in the user's runtime folder; when one answers, this launch sends it its working folder and arguments
// and ends with exit code 0. Otherwise a stale socket is removed and this process listens, serving later
// launches one at a time (each gets 2 s to deliver its message) and handing them to the second-instance callback.
//
// The socket lives in $XDG_RUNTIME_DIR when that is a folder of ours that nobody else may enter, else in a 0700
// folder of our own under the temp folder; the socket file is 0600. Both sides check the other's uid with
// SO_PEERCRED: a listener of another user is not told anything, a client of another user is dropped. A listener
// whose main thread has already ended (a process being killed while another of its threads finishes its work)
// counts as gone: the launch takes over the socket rather than handing its message to a process that is ending.
//
// Message: working folder (UTF-8, empty when unknown), two zero bytes, the arguments joined by single zero bytes;
// at most MAX_MESSAGE_BYTES (a longer one is refused by both sides, never buffered whole).
//
// Two launches at the same instant cannot both become first: an flock on a lock file beside the socket is held
// around the check and the bind. The listener never waits on the application: it hands each message to the
// runtime, which carries it to the main thread, so a quit that joins the listener cannot deadlock with it. From
// the exit event on, launches are still answered (and ignored) until the owner closes the plug-in once the exit
// sequence is done; a process only ever removes the socket file that it bound itself.
#pragma once

#include <sys/stat.h>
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
inline constexpr std::size_t MAX_MESSAGE_BYTES = 64 * 1024;
// The "Args:" line of a forwarded launch shows at most this many bytes of the argument list.
inline constexpr std::size_t MAX_LOGGED_ARGS_BYTES = 1024;
// How long a launch waits for another launch's check-and-bind before it goes on without the lock.
inline constexpr std::chrono::milliseconds LOCK_WAIT_LIMIT{5000};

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

// Why notify_singleton failed: the errno of the failing call (ENOENT and ECONNREFUSED mean "nobody listens";
// EMSGSIZE: a listener answered but the message exceeds MAX_MESSAGE_BYTES and was not sent).
struct NotifyError {
  int code = 0;
  std::string text;
};

// Connects, checks that the listener runs as `trusted_uid` and is not ending, and sends the message. A listener
// whose process is ending (its main thread a zombie or gone, see process_is_ending) answers ECONNREFUSED, as a
// socket nobody listens on does: the launch cleans it up and listens itself.
std::expected<void, NotifyError> notify_singleton(const std::filesystem::path& path,
                                                  const std::vector<std::string>& args, uid_t trusted_uid);
// Whether the process `pid` (its thread-group leader, as /proc/<pid>/stat shows it) is a zombie or dead, or gone.
// A stopped or sleeping process is not ending; an unreadable entry counts as alive.
bool process_is_ending(pid_t pid);
// Removes the file; every error is ignored.
void socket_cleanup(const std::filesystem::path& path);

using Callback = std::function<void(std::vector<std::string> args, std::string working_folder)>;

struct ListenerOptions {
  uid_t trusted_uid = 0;  // clients of any other uid are dropped
  std::chrono::milliseconds client_limit = CLIENT_LIMIT;
};

// The listener: binds the socket (0600) and serves clients in turn on its own thread until stopped. The callback
// runs on that thread and must not wait on other threads (stop() joins it).
class Listener {
 public:
  ~Listener();  // stop()
  static util::Result<std::unique_ptr<Listener>> start(const std::filesystem::path& path, Callback callback,
                                                       ListenerOptions options);
  void stop();
  // Whether the file at `path` is still the socket this listener bound (not one bound later by another process).
  bool bound_at(const std::filesystem::path& path) const;

 private:
  Listener() = default;
  void serve();
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  dev_t bound_device_ = 0;
  ino_t bound_inode_ = 0;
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
  // False: the exit event closes the listener. True: the exit event only stops handing launches on; the owner
  // calls close() once the exit sequence is done, so the socket stays until the database is closed.
  bool close_after_exit_sequence = false;
};

// The plug-in "single-instance": forwards or listens at set-up, removes the socket file on the exit event.
class Plugin final : public shell::Plugin {
 public:
  using AppCallback = std::function<void(shell::Shell&, std::vector<std::string>, std::string)>;
  Plugin(PluginOptions options, AppCallback callback);
  ~Plugin() override;  // close()
  std::string name() const override { return std::string(PLUGIN_NAME); }
  util::Status setup(shell::Shell& shell) override;
  void on_run_event(shell::Shell& shell, shell::RunEvent& event) override;
  bool listening() const;
  // Stops listening and removes the socket file if it is still the one this process bound. Idempotent.
  void close();

 private:
  void hand_over(shell::Shell& shell, std::vector<std::string> args, std::string folder);

  PluginOptions options_;
  std::shared_ptr<const AppCallback> callback_;
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::unique_ptr<Listener> listener_;
  // Set at the exit event: from then on launches are answered but not handed to the application.
  std::shared_ptr<std::atomic<bool>> quitting_ = std::make_shared<std::atomic<bool>>(false);
};

// The argument list as the "Args:" line shows it: the debug form, cut after MAX_LOGGED_ARGS_BYTES.
std::string logged_args(const std::vector<std::string>& args);

// The application's callback: logs the launch and raises the main window unless it carried a deep link.
void on_second_instance(shell::Shell& shell, const std::vector<std::string>& args, const std::string& working_folder);

}  // namespace corvane::app::single_instance
