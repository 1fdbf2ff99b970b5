#include "app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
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
  auto uid = peer_uid(fd.get());
  if (!uid || *uid != trusted_uid) {
    return std::unexpected(NotifyError{EPERM, "the single-instance socket is held by another user"});
  }
  if (!write_all(fd.get(), encode_message(current_folder(), args))) {
    return std::unexpected(NotifyError{errno, util::os_error_text(errno)});
  }
  return {};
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
  if (::listen(fd.get(), 16) != 0) return util::fail(util::os_error_text(errno));
  Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stop.get() < 0) return util::fail(util::os_error_text(errno));

  std::unique_ptr<Listener> listener(new Listener());
  listener->listen_fd_ = fd.release();
  listener->stop_fd_ = stop.release();
  listener->callback_ = std::move(callback);
  listener->options_ = options;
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

Plugin::Plugin(PluginOptions options,
               std::function<void(shell::Shell&, std::vector<std::string>, std::string)> callback)
    : options_(std::move(options)), callback_(std::move(callback)) {
  if (options_.trusted_uid == static_cast<uid_t>(-1)) options_.trusted_uid = ::getuid();
}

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

  auto sent = notify_singleton(path_, options_.args, options_.trusted_uid);
  if (sent) {
    if (options_.exit_process) {
      options_.exit_process(0);
      return util::ok();
    }
    std::fflush(nullptr);
    ::_exit(0);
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
    if (callback_) callback_(shell, std::move(args), std::move(folder));
  };
  auto listener = Listener::start(path_, callback, {.trusted_uid = options_.trusted_uid,
                                                    .client_limit = options_.client_limit});
  if (!listener) {
    CZ_ERROR("single_instance failed to listen to other processes - launching normally: {}", listener.error());
    return util::ok();
  }
  std::lock_guard lock(mutex_);
  listener_ = std::move(*listener);
  return util::ok();
}

void Plugin::on_run_event(shell::Shell&, shell::RunEvent& event) {
  if (event.kind != shell::RunEventKind::Exit) return;
  std::unique_ptr<Listener> listener;
  {
    std::lock_guard lock(mutex_);
    listener = std::move(listener_);
  }
  // Only the listener's own socket is removed: an unguarded launch must not cut off the instance that listens.
  if (listener) {
    listener->stop();
    socket_cleanup(path_);
  }
}

void on_second_instance(shell::Shell& shell, const std::vector<std::string>& args, const std::string&) {
  constexpr std::string_view kLogTarget = "corvane::app";
  CZ_INFO("Second instance detected - bringing existing window to focus");
  CZ_INFO("Args: {}", util::debug_form(args));
  if (second_instance_should_focus(args)) {
    if (focus_main_window(shell)) CZ_INFO("Existing window brought to focus");
  } else {
    CZ_INFO("Second instance carried a deep link - the router decides whether to raise");
  }
}

}  // namespace corvane::app::single_instance
