#include "app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/neighbours.h"
#include "config/app_paths.h"
#include "util/debug_format.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/utf8.h"

namespace corvane::app::single_instance {
namespace {
constexpr std::string_view kLogTarget = "corvane::single_instance";
namespace fs = std::filesystem;

// A folder only we may enter: a real folder (not a link), owned by us, without group or other rights.
bool is_private_folder(const fs::path& folder) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::expected<sockaddr_un, NotifyError> address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(addr.sun_path)) {
    return std::unexpected(NotifyError{ENAMETOOLONG, "path must be shorter than SUN_LEN"});
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

std::optional<ucred> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred;
}

std::optional<uid_t> peer_uid(int fd) {
  auto cred = peer_credentials(fd);
  if (!cred) return std::nullopt;
  return cred->uid;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string current_folder() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return {};
  std::string text = cwd.string();
  return util::is_valid_utf8(text) ? text : std::string();
}

// An exclusive flock on the lock file beside the socket, held around check-and-bind and the final removal, so
// that two launches cannot both find "nobody listens" and both bind. A lock that another launch holds longer than
// LOCK_WAIT_LIMIT is given up on with a warning: a launch never hangs on a stopped process.
class InstanceLock {
 public:
  explicit InstanceLock(const fs::path& socket) {
    fs::path lock_path = socket;
    lock_path += ".lock";
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      CZ_WARN("single_instance: the lock file cannot be opened ({}); going on without it",
              util::os_error_text(errno));
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + LOCK_WAIT_LIMIT;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
        CZ_WARN("single_instance: the lock file stays locked ({}); going on without it", util::os_error_text(errno));
        ::close(std::exchange(fd_, -1));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
  }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

std::string socket_file_name(std::string_view identifier) {
  std::string name(identifier);
  for (char& c : name)
    if (c == '.' || c == '-') c = '_';
  return name + "_si.sock";
}

util::Result<fs::path> socket_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    if (is_private_folder(runtime)) return fs::path(runtime);
    CZ_DEBUG("single_instance: XDG_RUNTIME_DIR is not a private folder; using a folder of our own");
  }
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  fs::path folder = base / ("corvane-" + std::to_string(::getuid()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return util::fail(util::os_error_text(errno));
  if (!is_private_folder(folder)) return util::fail("socket folder is not private: " + folder.string());
  return folder;
}

util::Result<fs::path> socket_path(std::string_view identifier) {
  auto folder = socket_folder();
  if (!folder) return util::fail(folder.error());
  return *folder / socket_file_name(identifier);
}

std::string encode_message(std::string_view working_folder, const std::vector<std::string>& args) {
  std::string out(working_folder);
  out.append(2, '\0');
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back('\0');
    out += args[i];
  }
  return out;
}

Message decode_message(std::string_view text) {
  Message message;
  auto split = text.find(std::string_view("\0\0", 2));
  if (split == std::string_view::npos) {
    message.args.emplace_back();
    return message;
  }
  message.working_folder = std::string(text.substr(0, split));
  std::string_view rest = text.substr(split + 2);
  for (;;) {
    auto zero = rest.find('\0');
    message.args.emplace_back(rest.substr(0, zero));
    if (zero == std::string_view::npos) break;
    rest.remove_prefix(zero + 1);
  }
  return message;
}

std::expected<void, NotifyError> notify_singleton(const fs::path& path, const std::vector<std::string>& args,
                                                  uid_t trusted_uid) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(NotifyError{errno, util::os_error_text(errno)});
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return std::unexpected(NotifyError{errno, util::os_error_text(errno)});
  }
  // The arguments may carry links with tokens: they go only to a listener of our own user.
  auto cred = peer_credentials(fd.get());
  if (!cred || cred->uid != trusted_uid) {
    return std::unexpected(NotifyError{EPERM, "the single-instance socket is held by another user"});
  }
  // A process whose main thread has ended is on its way out, though another of its threads may still be busy
  // and the kernel still queues connections for it: nobody would ever read this launch's message.
  if (cred->pid > 0 && process_is_ending(cred->pid)) {
    return std::unexpected(NotifyError{ECONNREFUSED, "the single-instance socket's holder is ending"});
  }
  const std::string message = encode_message(current_folder(), args);
  if (message.size() > MAX_MESSAGE_BYTES) {
    return std::unexpected(NotifyError{
        EMSGSIZE, fmt::format("the arguments are too long to forward ({} bytes, at most {})", message.size(),
                              MAX_MESSAGE_BYTES)});
  }
  if (!write_all(fd.get(), message)) {
    return std::unexpected(NotifyError{errno, util::os_error_text(errno)});
  }
  return {};
}

bool process_is_ending(pid_t pid) {
  const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  Fd fd(::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // No entry: the process is gone, unless this system shows no processes at all.
    if (errno != ENOENT && errno != ESRCH) return false;
    return ::access("/proc/self/stat", R_OK) == 0;
  }
  char buffer[512];
  ssize_t n;
  do {
    n = ::read(fd.get(), buffer, sizeof buffer - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == ESRCH;
  // "pid (comm) S ...": the name may hold spaces and parentheses, so the state follows the last ')'.
  const std::string_view text(buffer, static_cast<std::size_t>(n));
  const auto close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  return state == 'Z' || state == 'X' || state == 'x';
}

void socket_cleanup(const fs::path& path) { ::unlink(path.c_str()); }

// ---- Listener -------------------------------------------------------------------------------------------------

util::Result<std::unique_ptr<Listener>> Listener::start(const fs::path& path, Callback callback,
                                                        ListenerOptions options) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return util::fail(util::os_error_text(errno));
  auto addr = address_of(path);
  if (!addr) return util::fail(addr.error().text);
  // The socket file is created owner-only.
  mode_t old_mask = ::umask(0177);
  int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) return util::fail(util::os_error_text(bind_errno));
  ::chmod(path.c_str(), 0600);
  struct stat bound_stat{};
  if (::lstat(path.c_str(), &bound_stat) != 0) return util::fail(util::os_error_text(errno));
  if (::listen(fd.get(), 16) != 0) {
    const int listen_errno = errno;
    ::unlink(path.c_str());
    return util::fail(util::os_error_text(listen_errno));
  }
  Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stop.get() < 0) return util::fail(util::os_error_text(errno));

  std::unique_ptr<Listener> listener(new Listener());
  listener->listen_fd_ = fd.release();
  listener->stop_fd_ = stop.release();
  listener->callback_ = std::move(callback);
  listener->options_ = options;
  listener->bound_device_ = bound_stat.st_dev;
  listener->bound_inode_ = bound_stat.st_ino;
  listener->thread_ = std::thread([raw = listener.get()] { raw->serve(); });
  return listener;
}

Listener::~Listener() { stop(); }

void Listener::stop() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (listen_fd_ >= 0) ::close(std::exchange(listen_fd_, -1));
  if (stop_fd_ >= 0) ::close(std::exchange(stop_fd_, -1));
}

bool Listener::bound_at(const fs::path& path) const {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == bound_device_ &&
         st.st_ino == bound_inode_;
}

void Listener::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      CZ_DEBUG("single_instance failed to be notified: {}", util::os_error_text(errno));
      std::this_thread::sleep_for(ACCEPT_RETRY_PAUSE);
      continue;
    }
    if (fds[1].revents != 0) return;
    Fd client(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (client.get() < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      CZ_DEBUG("single_instance failed to be notified: {}", util::os_error_text(errno));
      std::this_thread::sleep_for(ACCEPT_RETRY_PAUSE);
      continue;
    }
    const auto accepted = std::chrono::steady_clock::now();
    auto uid = peer_uid(client.get());
    if (!uid || *uid != options_.trusted_uid) {
      CZ_WARN("single_instance dropped a client of another user");
      continue;
    }

    std::string text;
    bool complete = false, failed = false;
    while (!complete && !failed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(options_.client_limit -
                                                                         (std::chrono::steady_clock::now() - accepted));
      if (left.count() <= 0) break;
      pollfd cfds[2] = {{client.get(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int ready = ::poll(cfds, 2, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) {
        failed = true;
        CZ_DEBUG("single_instance failed to be notified: {}", util::os_error_text(errno));
        break;
      }
      if (cfds[1].revents != 0) return;
      if (ready <= 0) continue;
      char buffer[4096];
      ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
      if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > MAX_MESSAGE_BYTES) {
          failed = true;
          CZ_DEBUG("single_instance dropped a client whose message exceeds {} bytes", MAX_MESSAGE_BYTES);
        }
      } else if (n == 0) {
        complete = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        failed = true;
        CZ_DEBUG("single_instance failed to be notified: {}", util::os_error_text(errno));
      }
    }
    if (failed) continue;
    if (!complete) {
      CZ_DEBUG("single_instance dropped a client that sent nothing for {}s",
               std::chrono::duration<double>(options_.client_limit).count());
      continue;
    }
    if (text.empty()) {
      // A launch that connected only to learn that we listen (its message was too long to send) asks for nothing.
      CZ_DEBUG("single_instance dropped a client that closed without a message");
      continue;
    }
    if (!util::is_valid_utf8(text)) {
      CZ_DEBUG("single_instance failed to be notified: stream did not contain valid UTF-8");
      continue;
    }
    auto message = decode_message(text);
    ::close(client.release());  // closed before the callback, so the sender never waits on it
    if (callback_) {
      try {
        callback_(std::move(message.args), std::move(message.working_folder));
      } catch (const std::exception& error) {
        CZ_ERROR("single_instance callback failed: {}", error.what());
      }
    }
  }
}

// ---- Plug-in --------------------------------------------------------------------------------------------------

Plugin::Plugin(PluginOptions options, AppCallback callback)
    : options_(std::move(options)), callback_(std::make_shared<const AppCallback>(std::move(callback))) {
  if (options_.trusted_uid == static_cast<uid_t>(-1)) options_.trusted_uid = ::getuid();
}

Plugin::~Plugin() { close(); }

bool Plugin::listening() const {
  std::lock_guard lock(mutex_);
  return listener_ != nullptr;
}

util::Status Plugin::setup(shell::Shell& shell) {
  path_ = options_.path;
  if (path_.empty()) {
    auto path = socket_path(config::APP_IDENTIFIER);
    if (!path) {
      CZ_DEBUG("single_instance failed to notify - launching normally: {}", path.error());
      return util::ok();
    }
    path_ = *path;
  }

  InstanceLock lock(path_);
  auto sent = notify_singleton(path_, options_.args, options_.trusted_uid);
  if (sent || sent.error().code == EMSGSIZE) {
    // Another instance runs: this launch ends, whether or not its message could be delivered.
    const int code = sent ? 0 : 1;
    if (!sent) CZ_ERROR("single_instance: {}; another instance is running - this launch ends", sent.error().text);
    if (options_.exit_process) {
      options_.exit_process(code);
      return util::ok();
    }
    std::fflush(nullptr);
    ::_exit(code);
  }
  const int code = sent.error().code;
  if (code == EPERM) {
    // Someone else holds our socket path: run unguarded rather than talk to it.
    CZ_WARN("single_instance: {} - launching normally", sent.error().text);
    return util::ok();
  }
  if (code != ENOENT && code != ECONNREFUSED) {
    CZ_DEBUG("single_instance failed to notify - launching normally: {}", sent.error().text);
    return util::ok();
  }

  socket_cleanup(path_);
  auto callback = [this, &shell](std::vector<std::string> args, std::string folder) {
    hand_over(shell, std::move(args), std::move(folder));
  };
  auto listener = Listener::start(path_, callback, {.trusted_uid = options_.trusted_uid,
                                                    .client_limit = options_.client_limit});
  if (!listener) {
    CZ_ERROR("single_instance failed to listen to other processes - launching normally: {}", listener.error());
    return util::ok();
  }
  std::lock_guard guard(mutex_);
  listener_ = std::move(*listener);
  return util::ok();
}

// Runs on the listener's thread: never waits on the application. The runtime carries the message to the main
// thread; a message that arrives once the quit has begun is answered (the sender ends) and dropped.
void Plugin::hand_over(shell::Shell& shell, std::vector<std::string> args, std::string folder) {
  std::lock_guard lock(mutex_);
  if (quitting_->load()) {
    CZ_INFO("single_instance: a launch arrived while this instance quits - answered and ignored");
    return;
  }
  shell.runtime().spawn([&shell, quitting = quitting_, callback = callback_, args = std::move(args),
                         folder = std::move(folder)]() mutable {
    shell.run_on_main_thread([&shell, quitting, callback, args = std::move(args), folder = std::move(folder)]() mutable {
      if (quitting->load() || !*callback) return;
      (*callback)(shell, std::move(args), std::move(folder));
    });
  });
}

void Plugin::on_run_event(shell::Shell&, shell::RunEvent& event) {
  if (event.kind != shell::RunEventKind::Exit) return;
  {
    std::lock_guard lock(mutex_);
    quitting_->store(true);
  }
  if (!options_.close_after_exit_sequence) close();
}

void Plugin::close() {
  std::unique_ptr<Listener> listener;
  {
    std::lock_guard lock(mutex_);
    quitting_->store(true);
    listener = std::move(listener_);
  }
  if (!listener) return;
  listener->stop();
  // Only the socket this process bound is removed: an unguarded launch, or a launch that became first after a
  // stale-file clean-up, must not be cut off.
  InstanceLock lock(path_);
  if (listener->bound_at(path_)) socket_cleanup(path_);
}

std::string logged_args(const std::vector<std::string>& args) {
  std::string text = util::debug_form(args);
  if (text.size() <= MAX_LOGGED_ARGS_BYTES) return text;
  std::size_t cut = MAX_LOGGED_ARGS_BYTES;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 sequences
  return fmt::format("{}… ({} bytes in all)", std::string_view(text).substr(0, cut), text.size());
}

void on_second_instance(shell::Shell& shell, const std::vector<std::string>& args, const std::string&) {
  constexpr std::string_view kLogTarget = "corvane::app";
  CZ_INFO("Second instance detected - bringing existing window to focus");
  CZ_INFO("Args: {}", logged_args(shell::redact_deeplink_args(args)));
  if (second_instance_should_focus(args)) {
    if (focus_main_window(shell)) CZ_INFO("Existing window brought to focus");
  } else {
    CZ_INFO("Second instance carried a deep link - the router decides whether to raise");
  }
}

}  // namespace corvane::app::single_instance
