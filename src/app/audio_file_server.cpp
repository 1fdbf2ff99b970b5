#include "app/audio_file_server.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "config/recording_preferences.h"
#include "shell/socket_errors.h"
#include "util/byte_range.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/url.h"
#include "util/utf8.h"

namespace corvane::app {

namespace {

constexpr std::string_view kLogTarget = "corvane::app::audio_server";
constexpr std::string_view kCommandLogTarget = "corvane::app";

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// This is also the size of the buffer that send_file keeps in its coroutine frame, so each
// connection that is streaming pays for it once.
constexpr std::size_t kReadChunk = 4096;
// A connection waiting for its next request is closed after kRequestIdle; a write that makes no progress for
// kWriteTimeout ends it too (a paused player keeps its connection open no longer than that).
constexpr auto kRequestIdle = std::chrono::seconds(15);
constexpr auto kWriteTimeout = std::chrono::seconds(60);
// accept_loop closes a connection beyond this count without an answer.
constexpr std::size_t kMaxConnections = 64;
// After a failed accept (no descriptors left, a connection aborted before it was taken) the loop pauses and
// accepts again rather than ending the server.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

// Entries must be lower case with their dot, because audio_extension lowers the path before it
// compares.
constexpr std::array<std::string_view, 7> kAudioExtensions = {".mp4", ".m4a", ".wav", ".mp3", ".ogg", ".webm",
                                                              ".flac"};

// The served extension the path ends with, compared in any case as the last characters of the whole path.
std::optional<std::string_view> audio_extension(std::string_view path) {
  std::string lower = util::ascii_lower(path);
  for (auto ext : kAudioExtensions) {
    // The returned view points into the constant table, not into the local lower-case copy, so it
    // stays valid after the return.
    if (std::string_view(lower).ends_with(ext)) return ext;
  }
  return std::nullopt;
}

// The components of `path` start with those of `folder` (so "/a/bc/x.mp4" is not under "/a/b").
bool is_inside(const fs::path& path, const fs::path& folder) {
  // Compares component by component without touching the disk, so links and ".." are not resolved
  // here; check passes a canonical path.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
    ++p;
  }
  // The folder itself does not count as inside: with "/rec" as the folder, "/rec" gives false and
  // "/rec/a.mp4" gives true.
  return p != path.end();
}

// Sole owner of a file descriptor, where -1 means none. It can be moved but not copied, so a
// descriptor is closed exactly once.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    // The member becomes -1 before close runs, so a second reset or the destructor finds nothing
    // left to close.
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
};

// answer turns these into statuses: NotFound into 404, Escapes into 403 and Metadata into 500.
enum class OpenFailure { None, NotFound, Escapes, Metadata };

// Result of open_beneath. The file and size may be used only when failure is None; error is text
// for the log and is not sent to the client.
struct Opened {
  Fd file;
  std::uint64_t size = 0;
  OpenFailure failure = OpenFailure::None;
  std::string error;
};

// Opens `canonical` (already checked to lie inside `root`) without letting any link lead out of the root, then
// checks what was opened: a regular file still inside the root.
Opened open_beneath(const fs::path& root, const fs::path& canonical) {
  Opened out;
  // O_PATH gives a handle that serves only as the starting point of the lookup below, so the
  // folder is not opened for reading.
  Fd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.fd < 0) {
    out.failure = OpenFailure::NotFound;
    out.error = util::os_error_text(errno);
    return out;
  }
  // For root "/rec" and file "/rec/a/b.mp4" this is "a/b.mp4". It has to be relative:
  // RESOLVE_BENEATH refuses an absolute path, and openat would ignore root_fd for one.
  fs::path relative = canonical.lexically_relative(root);
  struct open_how how{};
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular-file test
  // further down then turns such a file away.
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // The path was resolved earlier, and a component may have been replaced by a link since. The
  // kernel applies these limits during the open itself, so there is no gap between the test and
  // the use.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, root_fd.fd, relative.c_str(), &how, sizeof how);
  bool verify_by_proc = false;
  if (fd < 0 && errno == ENOSYS) {
    // Kernels before 5.6: no link at the last step, and the opened file's own path is checked below.
    fd = ::openat(root_fd.fd, relative.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    verify_by_proc = true;
  }
  if (fd < 0) {
    // errno is copied at once because later calls may overwrite it, and it is needed for both the
    // choice and the text.
    int err = errno;
    // EXDEV reports a step out of the root. ELOOP reports a forbidden magic link or, in the
    // fallback, a link as the last component.
    out.failure = (err == EXDEV || err == ELOOP) ? OpenFailure::Escapes : OpenFailure::NotFound;
    out.error = util::os_error_text(err);
    return out;
  }
  out.file = Fd(static_cast<int>(fd));

  if (verify_by_proc) {
    std::array<char, PATH_MAX> target{};
    std::string link = "/proc/self/fd/" + std::to_string(out.file.fd);
    // readlink adds no terminating zero, so the string is built from the returned length.
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
    // O_NOFOLLOW covers only the last component. Comparing the path of the opened file with the
    // root also catches a folder on the way that was swapped for a link.
    if (n <= 0 || !is_inside(fs::path(std::string(target.data(), static_cast<std::size_t>(n))), root)) {
      out.file.reset();
      out.failure = OpenFailure::Escapes;
      out.error = "the opened file lies outside the allowed folder";
      return out;
    }
  }

  // The size and type come from the open descriptor, not from the path, so they describe the very
  // file that will be streamed.
  struct stat st{};
  if (::fstat(out.file.fd, &st) != 0) {
    out.failure = OpenFailure::Metadata;
    out.error = util::os_error_text(errno);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.file.reset();
    out.failure = OpenFailure::Escapes;
    out.error = "not a regular file";
    return out;
  }
  out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------

std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size) {
  // A range that does not fit the file gets the whole file, never 416; numbers may carry a "+".
  const auto range = util::parse_byte_range(header, size, {util::RangeOutsideFile::WholeFile, true, 0});
  // Anything that is not a partial range gives none, and answer then sends the whole file with
  // status 200.
  if (range.kind != util::ByteRange::Kind::Partial) return std::nullopt;
  return ByteRange{range.first, range.last};
}

std::string_view get_content_type(std::string_view path) {
  // The fallback covers a path without a served extension as well as an extension that the media
  // type table does not know.
  auto ext = audio_extension(path);
  return ext ? util::media_content_type(*ext).value_or("application/octet-stream") : "application/octet-stream";
}

// ---------------------------------------------------------------------------------------------------------------

namespace {
// 32 random bytes as 64 lower-case hex digits; new for every run of the program.
std::string new_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Without randomness no URL can be trusted: the server then refuses every request.
    CZ_ERROR("Audio server: no random source for the access token; refusing every request");
    return {};
  }
  std::string out;
  // Two digits per byte keep leading zeros (10 becomes "0a"), so the length is fixed. Hex digits
  // also need no escaping in a URL.
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}
}  // namespace

struct AudioFileServer::Impl : std::enable_shared_from_this<Impl> {
  // Guards the allowed folder. Requests only read it and share the lock, while set_allowed_dir
  // takes it alone.
  mutable std::shared_mutex dir_mutex;
  // None means that nothing is served, which is the state before the first set_allowed_dir and
  // after an invalid folder.
  std::optional<fs::path> allowed;

  // Set by start and cleared when the bind fails or accept_loop ends, so it can stay true for a
  // short time after stop_listening.
  std::atomic<bool> started{false};
  std::mutex start_mutex;  // one start binds at a time
  // Outcome of the latest bind attempt; the start command reads it to tell the page why serving
  // failed.
  std::atomic<bool> port_taken{false};
  std::atomic<std::size_t> connections{0};
  // Constant after construction, so it can be read without a lock.
  const std::string token = new_token();
  mutable std::mutex mutex;  // guards the members below
  // accept_loop holds its own reference, so clearing this one does not destroy an acceptor that is
  // still waiting.
  std::shared_ptr<tcp::acceptor> acceptor;
  std::optional<std::uint16_t> bound_port;
  // Called by answer between the path check and the open, the moment at which a file could be
  // replaced.
  std::function<void(const fs::path&)> before_open;

  void set_allowed_dir(const fs::path& folder) {
    if (!folder.empty() && folder.is_absolute()) {
      std::error_code ec;
      fs::path canonical = fs::canonical(folder, ec);
      // A folder that cannot be resolved, for example because it does not exist yet, is kept as
      // given. Files in it match later only if their canonical path starts with exactly these
      // components.
      if (ec) canonical = folder;
      CZ_INFO("Audio server restricted to: {}", util::redact_paths_in_text(util::utf8_lossy(canonical.native())));
      // The lock is taken only now, so that resolving the folder on disk does not hold up
      // requests.
      std::unique_lock lock(dir_mutex);
      allowed = std::move(canonical);
    } else {
      CZ_WARN("Audio server allowed dir invalid (empty or relative); denying all file serving");
      std::unique_lock lock(dir_mutex);
      // An invalid folder clears the old one instead of leaving it in force.
      allowed.reset();
    }
  }

  std::optional<fs::path> allowed_copy() const {
    // Callers get a copy, so a request keeps working with one folder even if another is set
    // meanwhile.
    std::shared_lock lock(dir_mutex);
    return allowed;
  }

  // The canonical path when the file may be served, with the allowed folder it was checked against.
  std::optional<std::pair<fs::path, fs::path>> check(const fs::path& path) const {
    // System calls stop at a zero byte. Without this test "/rec/a.txt\0.mp4" would pass the
    // extension test, yet name "a.txt" to the kernel.
    if (!path.is_absolute() || path.native().find('\0') != std::string::npos) return std::nullopt;
    if (!audio_extension(path.native())) return std::nullopt;
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    // canonical needs an existing file, so a missing one fails here, and answer replies 403 to it,
    // not 404.
    if (ec) return std::nullopt;
    auto folder = allowed_copy();
    if (!folder || !is_inside(canonical, *folder)) return std::nullopt;
    // The folder goes along with the path so that open_beneath uses the same root that was tested
    // here.
    return std::make_pair(std::move(canonical), std::move(*folder));
  }

  void stop_listening() {
    std::shared_ptr<tcp::acceptor> listener;
    {
      std::lock_guard lock(mutex);
      // Moving the pointer out leaves it null, so a second call finds no listener and does
      // nothing.
      listener = std::move(acceptor);
      bound_port.reset();
    }
    if (listener) {
      // The acceptor is in use on its strand, so the close is posted there and does not run beside
      // a pending accept. The lambda's copy keeps it alive until then. Open connections are not
      // touched.
      asio::post(listener->get_executor(), [listener] {
        boost::system::error_code ignored;
        listener->close(ignored);
      });
    }
  }
};

namespace {

using Impl = AudioFileServer::Impl;
using Request = http::request<http::empty_body>;

std::string quoted(std::string_view text) {
  std::string out = "\"";
  // Used for request text in the log. Control bytes are written as escapes, a line feed as "\x0a",
  // so a header value cannot break or imitate a log line.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string_view sv(beast::string_view v) { return {v.data(), v.size()}; }

bool host_allowed(std::string_view host, std::uint16_t port) {
  std::string lower = util::ascii_lower(host);
  std::string suffix = ":" + std::to_string(port);
  // The port is required: on port 8080 "LOCALHOST:8080" passes, while "localhost" alone and any
  // other host name that leads to this machine are refused.
  return lower == "127.0.0.1" + suffix || lower == "localhost" + suffix;
}

// The value of parameter `name` in a query ("a=1&token=x"), none when absent.
std::optional<std::string_view> query_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The name must match in full: "tokens=x" and "mytoken=x" do not count as "token". The first
    // match wins, and its value is returned as a view of the query without percent-decoding.
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool token_matches(std::string_view expected, std::optional<std::string_view> given) {
  // An empty expected token matches nothing, not even an empty one in the request. The sizes must
  // agree before CRYPTO_memcmp, whose running time does not depend on where the bytes differ.
  return !expected.empty() && given && given->size() == expected.size() &&
         CRYPTO_memcmp(given->data(), expected.data(), expected.size()) == 0;
}

// The scheme, host and port of a URL ("app://localhost" of "app://localhost/index.html").
std::string_view origin_of(std::string_view url) {
  auto scheme = url.find("://");
  // Text without a scheme separator, such as "null", comes back whole and so equals none of our
  // origins.
  if (scheme == std::string_view::npos) return url;
  // The search starts behind "://", or the scheme's own slashes would end the origin. Without a
  // path find_first_of gives npos and substr returns the whole URL.
  auto end = url.find_first_of("/?#", scheme + 3);
  return url.substr(0, end);
}

// Only our own page (and the server's own origin) may fetch recordings. A browser names the fetching page in
// Origin (a data: frame sends "null") and Referer; one that names another page is refused. Our page's media
// player sends neither (the web view strips them from a cross-site media load), so a fetch that names no page
// is let through: the run's token, checked before, is what only our page holds.
bool fetched_by_our_page(const Request& request, std::uint16_t port) {
  const std::string self_ip = fmt::format("http://127.0.0.1:{}", port);
  const std::string self_name = fmt::format("http://localhost:{}", port);
  auto ours = [&](std::string_view origin) {
    std::string lower = util::ascii_lower(origin);
    return lower == shell::APP_ORIGIN || lower == self_ip || lower == self_name;
  };
  for (auto field : {http::field::origin, http::field::referer}) {
    auto [first, last] = request.equal_range(field);
    // A field may occur more than once; every occurrence has to be ours.
    for (auto it = first; it != last; ++it) {
      std::string_view value = sv(it->value());
      if (!ours(field == http::field::origin ? value : origin_of(value))) return false;
    }
  }
  return true;
}

shell::Task<boost::system::error_code> send_empty(beast::tcp_stream& stream, const Request& request,
                                                  http::status status) {
  http::response<http::empty_body> response{status, request.version()};
  response.content_length(0);
  response.keep_alive(request.keep_alive());
  boost::system::error_code ec;
  // Sets a new deadline, since the one left from reading the request would otherwise still apply
  // to this write.
  stream.expires_after(kWriteTimeout);
  co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Streams `length` bytes of the file from `offset` in reads of kReadChunk bytes.
shell::Task<boost::system::error_code> send_file(beast::tcp_stream& stream, const Request& request, http::status status,
                                                 std::string_view content_type, const Fd& file, std::uint64_t offset,
                                                 std::uint64_t length, std::optional<std::string> content_range) {
  http::response<http::buffer_body> response{status, request.version()};
  response.set(http::field::content_type, std::string(content_type));
  response.content_length(length);
  response.set(http::field::accept_ranges, "bytes");
  if (content_range) response.set(http::field::content_range, *content_range);
  response.keep_alive(request.keep_alive());
  // No data but more to come lets the header go out first, before any part of the file has been
  // read.
  response.body().data = nullptr;
  response.body().more = true;

  http::response_serializer<http::buffer_body> serializer{response};
  boost::system::error_code ec;
  stream.expires_after(kWriteTimeout);
  co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;

  std::array<char, kReadChunk> buffer{};
  std::uint64_t remaining = length;
  // A length of 10000 takes reads of 4096, 4096 and 1808 bytes. A short read is fine, because the
  // counters move by what was really read.
  while (remaining > 0) {
    std::size_t want = remaining < kReadChunk ? static_cast<std::size_t>(remaining) : kReadChunk;
    // pread takes the position as an argument, so a range needs no seek and an interrupted read
    // can simply be repeated.
    ssize_t got = ::pread(file.fd, buffer.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // The file shrank or failed under us: the promised length cannot be kept, so the connection ends here.
      CZ_WARN("Audio file ended early while streaming: {}",
              got < 0 ? util::os_error_text(errno) : std::string("unexpected end of file"));
      co_return http::error::partial_message;
    }
    offset += static_cast<std::uint64_t>(got);
    remaining -= static_cast<std::uint64_t>(got);
    response.body().data = buffer.data();
    response.body().size = static_cast<std::size_t>(got);
    // False on the last piece, which lets the serializer finish the message within this write.
    response.body().more = remaining > 0;
    // The deadline is renewed for each piece, so it limits a stalled write and not the length of
    // the whole download.
    stream.expires_after(kWriteTimeout);
    co_await http::async_write(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
    // need_buffer only says that the serializer has used up this piece and wants the next one; it
    // is not a failure.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return ec;
  }
  // An empty file never enters the loop, so its message is still open and has to be ended here.
  if (!serializer.is_done()) {
    response.body().data = nullptr;
    response.body().size = 0;
    response.body().more = false;
    co_await http::async_write(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
  }
  co_return ec;
}

// Answers one request; the error ends the connection.
shell::Task<boost::system::error_code> answer(Impl& impl, beast::tcp_stream& stream, const Request& request,
                                              std::uint16_t port) {
  // HTTP/1.1 asks for exactly one Host header. With two, the test below would look at one of them
  // only.
  if (request.count(http::field::host) != 1) {
    CZ_WARN("Rejected audio request with {} Host headers", request.count(http::field::host));
    co_return co_await send_empty(stream, request, http::status::bad_request);
  }
  if (!host_allowed(sv(request[http::field::host]), port)) {
    CZ_WARN("Rejected audio request for host {}", quoted(sv(request[http::field::host])));
    co_return co_await send_empty(stream, request, http::status::forbidden);
  }
  std::string_view target = sv(request.target());
  std::string_view query;
  // The path ends at the first "?". url_for escapes a "?" in a file name, so the split cannot fall
  // inside the name.
  if (auto mark = target.find('?'); mark != std::string_view::npos) {
    query = target.substr(mark + 1);
    target = target.substr(0, mark);
  }
  constexpr std::string_view route = "/audio/";
  if (!target.starts_with(route) || target.size() == route.size()) {
    co_return co_await send_empty(stream, request, http::status::not_found);
  }
  if (request.method() != http::verb::get) {
    co_return co_await send_empty(stream, request, http::status::method_not_allowed);
  }
  // Before any look at the path: a request without the run's token learns nothing, not even whether a file exists.
  if (!token_matches(impl.token, query_param(query, "token"))) {
    CZ_WARN("Rejected audio request without the access token");
    co_return co_await send_empty(stream, request, http::status::forbidden);
  }
  if (!fetched_by_our_page(request, port)) {
    CZ_WARN("Rejected audio request from another site");
    co_return co_await send_empty(stream, request, http::status::forbidden);
  }

  // The captured text is decoded once as a URL path and once more as the page encodes it.
  std::string captured = util::percent_decode(target.substr(route.size()));
  // A refusal leaves the connection open if the client asked for keep-alive, since only a failed
  // write returns an error.
  if (!util::is_valid_utf8(captured)) co_return co_await send_empty(stream, request, http::status::bad_request);
  std::string twice = util::percent_decode(captured);
  // If the second decoding does not give valid UTF-8, the text decoded once is taken as the path.
  // For a name with a "%", "a%2525b" becomes "a%25b" and then "a%b".
  fs::path path(util::is_valid_utf8(twice) ? twice : captured);

  auto checked = impl.check(path);
  if (!checked) {
    CZ_WARN("Rejected unsafe audio path: {}", util::redact_path(path));
    co_return co_await send_empty(stream, request, http::status::forbidden);
  }
  CZ_DEBUG("Audio request for: {}", util::redact_path(path));

  std::function<void(const fs::path&)> hook;
  {
    // The hook is copied under the lock and called outside it, so a hook may itself use functions
    // that take this mutex.
    std::lock_guard lock(impl.mutex);
    hook = impl.before_open;
  }
  // Values handed to awaited calls are built as named locals first (shell/runtime.h's coroutine-temporary rule).
  fs::path canonical = std::move(checked->first);
  fs::path root = std::move(checked->second);
  // Opening and the metadata read are two short system calls on a local file; they run on this thread.
  if (hook) hook(canonical);
  Opened opened = open_beneath(root, canonical);
  http::status failure_status = http::status::ok;
  switch (opened.failure) {
    case OpenFailure::None: break;
    case OpenFailure::Escapes:
      CZ_WARN("Rejected unsafe audio path: {} - {}", util::redact_path(path), opened.error);
      failure_status = http::status::forbidden;
      break;
    // check has already found the file, so this means that it vanished since then or that the
    // system would not open it or its folder.
    case OpenFailure::NotFound:
      CZ_WARN("Audio file not found: {} - {}", util::redact_path(path), opened.error);
      failure_status = http::status::not_found;
      break;
    case OpenFailure::Metadata:
      CZ_ERROR("Failed to get file metadata: {}", opened.error);
      failure_status = http::status::internal_server_error;
      break;
  }
  if (failure_status != http::status::ok) {
    auto sent = co_await send_empty(stream, request, failure_status);
    co_return sent;
  }

  std::string_view content_type = get_content_type(path.native());
  std::optional<ByteRange> range;
  if (auto header = request.find(http::field::range); header != request.end()) {
    // A Range header with other characters is ignored, and the whole file is sent.
    if (util::is_visible_ascii(sv(header->value()))) range = parse_range(sv(header->value()), opened.size);
  }
  std::optional<std::string> content_range;
  http::status status = http::status::ok;
  std::uint64_t offset = 0;
  std::uint64_t length = opened.size;
  if (range) {
    status = http::status::partial_content;
    offset = range->start;
    // Both ends are included: 500 to 999 of a 1000-byte file is 500 bytes and gives "bytes
    // 500-999/1000".
    length = range->end - range->start + 1;
    content_range = fmt::format("bytes {}-{}/{}", range->start, range->end, opened.size);
  }
  // The coroutine gets the file by reference; it stays open because opened lives in this frame
  // until the send has finished.
  auto sent = co_await send_file(stream, request, status, content_type, opened.file, offset, length, content_range);
  co_return sent;
}

// Counts a connection for its lifetime.
struct ConnectionSlot {
  // The constructor does not count up, because accept_loop has already done so. The destructor
  // gives the place back however the coroutine ends.
  explicit ConnectionSlot(std::shared_ptr<Impl> owner) : impl(std::move(owner)) {}
  ~ConnectionSlot() { impl->connections.fetch_sub(1); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  std::shared_ptr<Impl> impl;
};

shell::Task<void> serve_connection(std::shared_ptr<Impl> impl, tcp::socket socket, std::uint16_t port) {
  ConnectionSlot slot(impl);
  beast::tcp_stream stream(std::move(socket));
  // Lives across requests, since a read may already have taken in the start of the next one.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles a single message, so each request needs a new one. With empty_body, a
    // request that carries a body is a parse error and ends the connection.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    boost::system::error_code ec;
    stream.expires_after(kRequestIdle);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;  // closed, timed out or malformed
    Request request = parser.release();
    ec = co_await answer(*impl, stream, request, port);
    // A failed write leaves the answer incomplete, so no further request can follow on this
    // connection.
    if (ec || !request.keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

shell::Task<void> accept_loop(std::shared_ptr<Impl> impl, shell::Runtime& runtime,
                              std::shared_ptr<tcp::acceptor> acceptor, std::uint16_t port) {
  for (;;) {
    // Each socket gets its own strand: the steps of one connection never overlap, while different
    // connections can run in parallel.
    tcp::socket socket(asio::make_strand(runtime.executor()));
    boost::system::error_code ec;
    co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) break;  // closed by the owner
    if (ec) {
      // Only an error that may pass leads to the pause and a new attempt; any other one ends the
      // loop.
      if (!shell::is_transient_accept_error(ec)) {
        CZ_LOG_AT(util::LogLevel::Error, kCommandLogTarget, "Audio streaming server error: Audio server error: {}",
                  shell::socket_error_text(ec));
        break;
      }
      CZ_WARN("Audio server could not accept a connection ({}); accepting again shortly",
              shell::socket_error_text(ec));
      asio::steady_timer pause(acceptor->get_executor(), kAcceptRetryPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // The owner may have closed the acceptor during the pause.
      if (!acceptor->is_open()) break;
      continue;
    }
    // fetch_add returns the count before the addition: the 64th connection sees 63 and stays, the
    // 65th sees 64 and is closed. Adding first and undoing it on refusal keeps the test and the
    // count one atomic step.
    if (impl->connections.fetch_add(1) >= kMaxConnections) {
      impl->connections.fetch_sub(1);
      CZ_DEBUG("Audio server is at its {} connections; closing a new one", kMaxConnections);
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // Headers and body go out in separate writes; without this each answer would wait for a delayed ACK.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // The executor is read before the socket is moved away in the next statement.
    auto executor = socket.get_executor();
    auto connection = serve_connection(impl, std::move(socket), port);
    asio::co_spawn(executor, std::move(connection),
                   [](std::exception_ptr error) {
                     if (error) shell::detail::log_task_exception("audio server connection", error);
                   });
  }
  {
    std::lock_guard lock(impl->mutex);
    // Clears the entry only if it still names this loop's acceptor; after stop_listening it is
    // already empty.
    if (impl->acceptor == acceptor) {
      impl->acceptor.reset();
      impl->bound_port.reset();
    }
  }
  // Comes last: a new start gets past its test only once this is false, so the cleanup above
  // cannot wipe the acceptor and port that it stores.
  impl->started = false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------

AudioFileServer::AudioFileServer() : impl_(std::make_shared<Impl>()) {}

// Closes the listener only. Running connections keep Impl alive through their own shared pointers
// and end by themselves.
AudioFileServer::~AudioFileServer() { impl_->stop_listening(); }

void AudioFileServer::set_allowed_dir(const fs::path& folder) { impl_->set_allowed_dir(folder); }

std::optional<fs::path> AudioFileServer::allowed_dir() const { return impl_->allowed_copy(); }

bool AudioFileServer::is_safe_audio_path(const fs::path& path) const { return impl_->check(path).has_value(); }

bool AudioFileServer::running() const { return impl_->started.load(); }

bool AudioFileServer::port_taken() const { return impl_->port_taken.load(); }

const std::string& AudioFileServer::token() const { return impl_->token; }

std::string AudioFileServer::url_for(const fs::path& file, std::uint16_t port) const {
  std::string out = fmt::format("http://127.0.0.1:{}/audio/", port);
  for (unsigned char c : file.native()) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      // Slashes stay, so "/rec/a b.mp4" becomes "/audio//rec/a%20b.mp4"; removing the "/audio/"
      // route leaves the absolute path. A space is decoded in the first pass and unchanged by the
      // second.
      out += static_cast<char>(c);
    } else if (c == '%') {
      out += "%2525";  // the path is decoded twice: a "%" in a name must survive both
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned>(c));
    }
  }
  return out + "?token=" + impl_->token;
}

std::optional<std::uint16_t> AudioFileServer::port() const {
  std::lock_guard lock(impl_->mutex);
  // None before a successful start and as soon as stop_listening has run.
  return impl_->bound_port;
}

void AudioFileServer::set_before_open_hook(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(impl_->mutex);
  impl_->before_open = std::move(hook);
}

util::Result<std::optional<std::uint16_t>> AudioFileServer::start(shell::Runtime& runtime, const fs::path& folder,
                                                                  std::uint16_t port) {
  // A second caller waits until the first bind has succeeded or failed, so it does not report a
  // running server that then fails to bind.
  std::lock_guard start_lock(impl_->start_mutex);
  if (impl_->started.exchange(true)) {
    CZ_INFO("Audio server already running");
    // Success without a port means that a server was already running; the folder and port of this
    // call are then not applied.
    return std::optional<std::uint16_t>();
  }
  impl_->set_allowed_dir(folder);

  const std::string address = fmt::format("127.0.0.1:{}", port);
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(runtime.executor()));
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  boost::system::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  // Lets a restart bind the port while old connections on it are still in TIME_WAIT. Each step
  // runs only if those before it worked, so ec keeps the first error.
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  std::uint16_t bound = 0;
  // Port 0 asks the system for a free port, so the real number is read back from the socket.
  if (!ec) bound = acceptor->local_endpoint(ec).port();
  impl_->port_taken = ec == asio::error::address_in_use;
  if (ec) {
    // Clears the flag so that a later call can try again.
    impl_->started = false;
    return util::fail(fmt::format("Failed to bind audio server to {}: {}", address, shell::socket_error_text(ec)));
  }
  {
    // Stored before the loop is spawned, so the loop's cleanup cannot run ahead of these
    // assignments.
    std::lock_guard lock(impl_->mutex);
    impl_->acceptor = acceptor;
    impl_->bound_port = bound;
  }
  CZ_INFO("Audio streaming server listening on http://127.0.0.1:{}", bound);
  asio::co_spawn(acceptor->get_executor(), accept_loop(impl_, runtime, acceptor, bound),
                 [](std::exception_ptr error) {
                   if (error) shell::detail::log_task_exception("audio server", error);
                 });
  return std::optional<std::uint16_t>(bound);
}

// ---------------------------------------------------------------------------------------------------------------

AudioFileServer& audio_server() {
  static AudioFileServer* server = new AudioFileServer();  // lives as long as the process
  return *server;
}

void set_allowed_dir(const fs::path& folder) { audio_server().set_allowed_dir(folder); }

std::string audio_file_url(const fs::path& file) {
  // Before the server is bound the URL uses the default port, so it works only if the server later
  // gets that port.
  return audio_server().url_for(file, audio_server().port().value_or(AUDIO_SERVER_PORT));
}

bool is_safe_audio_path(const fs::path& path) { return audio_server().is_safe_audio_path(path); }

util::Result<std::optional<std::uint16_t>> start_audio_server(shell::Runtime& runtime, const fs::path& folder,
                                                              std::uint16_t port) {
  return audio_server().start(runtime, folder, port);
}

void connect_recordings_root_to_audio_server() {
  // A new recordings root takes effect without a restart, as check reads the folder afresh for
  // each request.
  config::set_audio_server_restrictor([](const fs::path& root) { set_allowed_dir(root); });
}

shell::CommandOutcome start_audio_streaming_server_command(shell::Shell& shell, std::uint16_t port) {
  CZ_LOG_AT(util::LogLevel::Info, kCommandLogTarget, "Starting audio streaming server on port {}", port);
  fs::path root = config::get_recordings_root(shell.stores());
  shell::Runtime& runtime = shell.runtime();
  // The bind runs as a separate task, and the command returns null at once; the page learns the
  // outcome from the event. The task refers to the shell, which must outlive it.
  runtime.spawn([&shell, &runtime, root, port] {
    auto started = start_audio_server(runtime, root, port);
    util::OrderedJson state = util::OrderedJson::object();
    // This tests the result and not the optional inside it, so a server that was already running
    // also counts as serving.
    state["serving"] = started.has_value();
    // Reports the port really bound, which can differ from the requested one if a server was
    // already running or port 0 was given.
    state["port"] = started ? audio_server().port().value_or(port) : port;
    if (!started) {
      CZ_LOG_AT(util::LogLevel::Error, kCommandLogTarget, "Audio streaming server error: {}", started.error());
      state["portInUse"] = audio_server().port_taken();
      state["error"] = started.error();
    }
    if (auto sent = shell.emit(AUDIO_SERVER_STATE_EVENT, state); !sent) {
      CZ_WARN("Audio server: could not tell the page its state ({})", sent.error());
    }
  });
  return util::OrderedJson(nullptr);
}

std::vector<shell::CommandEntry> audio_server_commands() {
  std::vector<shell::CommandEntry> entries;
  // The argument descriptions after the handler stand in the order of its parameters: first the
  // port, then the shell.
  entries.push_back(shell::command(
      "start_audio_streaming_server", shell::CommandMode::Task, 1,
      [](std::uint16_t port, std::reference_wrapper<shell::Shell> sh) {
        return start_audio_streaming_server_command(sh.get(), port);
      },
      shell::Arg<std::uint16_t>{"port"}, shell::AppParam{}));
  return entries;
}

}  // namespace corvane::app
