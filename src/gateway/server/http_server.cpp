#include "gateway/server/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "gateway/server/burst_memory.h"
#include "gateway/server/http2_session.h"
#include "gateway/server/request_writes.h"
#include "gateway/server/wait_limiter.h"
#include "shell/socket_errors.h"
#include "util/descriptor_limit.h"
#include "util/log.h"
#include "util/utf8.h"

namespace corvane::gateway {
namespace {

constexpr std::string_view kLogTarget = "corvane::gateway::server";

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using boost::system::error_code;
using Parser = http::request_parser<http::buffer_body>;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);
constexpr auto kAcceptRetryLongest = std::chrono::milliseconds(1000);
constexpr std::size_t kBodyPiece = 64 * 1024;
// Connections taken from the kernel's queue at one turn of the accept loop. Each asynchronous accept goes back
// through the runtime's queue behind every connection's ready work: under load, a burst of a thousand newcomers
// taken one per turn left the last ones waiting seconds for their first answer. A bounded turn still lets the
// connections already served run between batches. At the cap a turn ends (`Server::has_room`): the rest wait in
// the kernel's queue until a connection below has made room.
constexpr std::size_t kAcceptBatch = 256;
// After a reply that leaves a body unread, the rest of the body is read and dropped for a moment before the
// connection closes: closing with unread bytes makes the kernel reset the connection, and the client could
// lose the reply.
constexpr auto kLingerLimit = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

std::int64_t now_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
std::int64_t ticks_of(std::chrono::steady_clock::time_point at) { return at.time_since_epoch().count(); }

// At the cap, while newcomers wait in the kernel's queue, the plan of who makes room is made again this often (a
// connection may have begun to wait meanwhile, or one chosen for closing may have been spared).
constexpr auto kRoomCheck = std::chrono::milliseconds(20);
// A wait shorter than this is a keep-alive client between two requests rather than an idle one: it is asked to
// end after its next answer instead of being closed with its next request perhaps already sent.
constexpr auto kSettledWait = std::chrono::milliseconds(50);

// One open connection as the drain and the caps see it. `busy` and `close` are touched only on the connection's
// strand; the atomics are read by the accept loop too.
struct Connection {
  bool busy = false;               // a request is in flight
  std::function<void()> close;     // closes the socket; empty once the connection has ended
  std::function<void()> drain;     // an HTTP/2 connection's graceful end (GOAWAY); empty for HTTP/1.1
  // Since when it waits on its client in the current exchange: its handshake, its next request, the rest of a
  // head or a body (a body's wait counts from its first read, however many bytes came since).
  std::atomic<std::int64_t> waiting_since{0};
  // Until when the body being read keeps its pace (request_pace.h's `BodyProgress`): an upload in progress, whose
  // reads wait between its pieces, is not a connection waiting on its client.
  std::atomic<std::int64_t> progress_until{0};
  std::atomic<bool> streaming{false};  // it carries a server-sent wait
  const std::int64_t opened_at = now_ticks();
  // The server has worked for it once: its first request's head (an HTTP/2 stream's) has come.
  std::atomic<bool> worked_for{false};
  asio::ip::address peer;

  void waiting(std::int64_t since = now_ticks()) { waiting_since.store(since); }
  void working() {
    waiting_since.store(0);
    worked_for.store(true);
  }
  // Whether it may be closed for room at `now`.
  bool waits_at(std::int64_t now) const { return waiting_since.load() != 0 && progress_until.load() <= now; }
};

struct Entry {
  asio::any_io_executor strand;
  std::shared_ptr<Connection> connection;
  bool evicting = false;  // chosen for closing to make room; no longer counted
  bool closed = false;    // and its socket closed; the entry goes once its task has unwound
  bool retiring = false;  // ends after its current answer to make room
};

struct Server : std::enable_shared_from_this<Server> {
  std::shared_ptr<const ServedRouter> router;
  std::shared_ptr<ssl::context> tls;
  ServeOptions options;
  std::shared_ptr<WaitLimiter> waits;  // half the connection cap in all, a quarter per credential
  asio::any_io_executor base;  // the runtime's executor, for work that runs beside the connections' strands
  std::atomic<bool> draining{false};
  shell::Channel<int> drained;

  std::mutex mutex;
  std::unordered_map<std::uint64_t, Entry> open;
  std::uint64_t next_id = 0;
  bool full_logged = false;       // the cap's episode has been logged
  bool peer_full_logged = false;  // and that of a cap per peer
  ConnectionTide tide;  // of `open`
  // The descriptors the listener holds are the entries of `open` but the `closed` ones. The accept loop takes a
  // connection only while they are fewer than the cap, so they never exceed it: newcomers beyond it wait in the
  // kernel's queue, first come, first served, while the connections below make room for them.
  std::size_t closing = 0;   // entries `evicting` whose socket is still open
  std::size_t closed = 0;    // entries `closed`
  std::size_t retiring = 0;  // entries `retiring`
  // Answers still to end their connection for room (read without the lock first: every answer asks).
  std::atomic<std::size_t> retire_wanted{0};
  bool room_awaited = false;  // the accept loop waits for room
  std::shared_ptr<asio::steady_timer> room_timer;  // its wait, on the listener's strand

  // Registers a new connection of `peer`, closing a waiting one of that peer to make room under the cap per peer;
  // none when that cap leaves no room (the caller closes the socket). The cap in all is kept by the accept loop.
  std::optional<std::pair<std::uint64_t, std::shared_ptr<Connection>>> add(const asio::any_io_executor& strand,
                                                                           const asio::ip::address& peer) {
    std::lock_guard lock(mutex);
    if (options.max_connections_per_peer && counted(&peer) >= *options.max_connections_per_peer) {
      if (!evict_slowest(&peer)) return refuse_full(peer);
      note_full(&peer);
    } else {
      peer_full_logged = false;
    }
    auto connection = std::make_shared<Connection>();
    connection->peer = peer;
    const std::uint64_t id = next_id++;
    open.emplace(id, Entry{strand, connection});
    tide.opened(open.size());
    return std::pair{id, connection};
  }

  // A quarter of the descriptors at most (read at each admission: the limit may change), so that the rest
  // (recordings, the database) never run out.
  std::size_t cap() const {
    return std::max<std::size_t>(1, std::min(options.max_connections, util::descriptor_limit() / 4));
  }

  // Unregisters a connection whose socket is closed.
  void remove(std::uint64_t id) {
    bool ebbed = false;
    {
      std::lock_guard lock(mutex);
      if (auto found = open.find(id); found != open.end()) {
        if (found->second.closed) {
          --closed;
        } else if (found->second.evicting) {
          --closing;  // it ended by itself before its close ran
        }
        if (found->second.retiring) --retiring;
        open.erase(found);
      }
      ebbed = tide.closed(open.size());
      if (draining.load() && open.empty()) drained.send(0);
      wake_accepting();
    }
    if (ebbed) return_memory_after_burst();
  }

  // Frees a descriptor when accepting fails for want of them; false when no connection was waiting.
  bool relieve() {
    std::lock_guard lock(mutex);
    return evict_slowest(nullptr);
  }

  // Whether the listener may take another connection now: while it holds fewer descriptors than its cap.
  bool has_room() {
    std::lock_guard lock(mutex);
    return held() < cap();
  }

  // The kernel's queue was found empty with room to spare: an episode at the cap is over.
  void queue_emptied() {
    std::lock_guard lock(mutex);
    full_logged = false;
    retire_wanted.store(0);
  }

  // At the cap with `queued` newcomers in the kernel's queue: chooses who makes room for them, beyond the closes
  // and ends already under way. First connections waiting on their client, the longest waiting first, whether a
  // credential was accepted on them or not (a slow or silent one's wait counts from the start of its request or
  // of the connection), then busy ones, each ending after its current answer (`end_for_room`), and only then a
  // newcomer still within the grace of its first request, the oldest first. Never a connection whose request the
  // server works on, one that carries a server-sent wait, or an upload that keeps its pace.
  void make_room(std::size_t queued) {
    std::lock_guard lock(mutex);
    note_full(nullptr);
    const std::size_t under_way = closing + retiring;
    std::size_t need = std::min(queued, cap());
    need = need > under_way ? need - under_way : 0;
    retire_wanted.store(0);
    if (need == 0) return;
    const std::int64_t now = now_ticks();
    const std::int64_t grace = options.first_request_grace.count();
    const std::int64_t settled = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kSettledWait).count();
    using Candidate = std::pair<std::int64_t, std::uint64_t>;  // since, id
    std::vector<Candidate> idle, newcomers;
    std::size_t busy = 0;
    for (auto& [id, entry] : open) {
      if (entry.evicting || entry.retiring) continue;
      const Connection& connection = *entry.connection;
      const std::int64_t since = connection.waiting_since.load();
      const bool in_grace = !connection.worked_for.load() && now - connection.opened_at < grace;
      // Just taken, it may not have been read yet: its request is likely on its way, so it counts as busy.
      if (connection.waits_at(now) && in_grace && now - connection.opened_at >= settled) {
        newcomers.emplace_back(since, id);
      } else if (connection.waits_at(now) && !in_grace && now - since >= settled) {
        idle.emplace_back(since, id);
      } else if (!connection.streaming.load()) {
        ++busy;
      }
    }
    need -= close_oldest(idle, need);
    const std::size_t ending = std::min(need, busy);
    retire_wanted.store(ending);
    need -= ending;
    close_oldest(newcomers, need);
  }

  // Whether the answer the connection `id` is about to send ends it, to make room for a newcomer.
  bool end_for_room(std::uint64_t id) {
    if (retire_wanted.load() == 0) return false;
    std::lock_guard lock(mutex);
    if (retire_wanted.load() == 0) return false;
    auto found = open.find(id);
    if (found == open.end() || found->second.evicting || found->second.retiring) return false;
    retire_wanted.store(retire_wanted.load() - 1);
    found->second.retiring = true;
    ++retiring;
    return true;
  }

  // Returns once the listener may have room, or after kRoomCheck.
  shell::Task<void> wait_for_room() {
    {
      std::lock_guard lock(mutex);
      if (held() < cap()) co_return;
      room_awaited = true;
    }
    room_timer->expires_after(kRoomCheck);
    error_code ec;
    co_await room_timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(mutex);
    room_awaited = false;
  }

  // Closes every connection without a request in flight; the others close after their reply.
  void drain() {
    draining.store(true);
    std::lock_guard lock(mutex);
    for (const auto& [id, entry] : open) {
      asio::post(entry.strand, [connection = entry.connection] {
        if (connection->drain) {
          connection->drain();
        } else if (!connection->busy && connection->close) {
          connection->close();
        }
      });
    }
    if (open.empty()) drained.send(0);
  }

 private:
  std::size_t held() const { return open.size() - closed; }

  // Ends the accept loop's wait for room (a descriptor was freed, or a plan must be made again); under the lock.
  void wake_accepting() {
    if (!room_awaited || !room_timer) return;
    room_awaited = false;
    asio::post(room_timer->get_executor(), [timer = room_timer] { timer->cancel(); });
  }

  // Connections counted against a cap (of `peer` alone when given); under the lock.
  std::size_t counted(const asio::ip::address* peer) const {
    std::size_t n = 0;
    for (const auto& [id, entry] : open) {
      if (!entry.evicting && (!peer || entry.connection->peer == *peer)) ++n;
    }
    return n;
  }

  // Closes up to `count` of `candidates`, those waiting longest first; answers how many; under the lock.
  std::size_t close_oldest(std::vector<std::pair<std::int64_t, std::uint64_t>>& candidates, std::size_t count) {
    count = std::min(count, candidates.size());
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count), candidates.end());
    for (std::size_t i = 0; i < count; ++i) close_for_room(candidates[i].second, open.at(candidates[i].second));
    return count;
  }

  // Closes the waiting connection (of `peer` alone when given) that has waited longest, whether a credential was
  // accepted on it or not, sparing a newcomer still within the grace of its first request while any other one
  // waits; under the lock. For a cap per peer and for want of descriptors, where no newcomer can wait for room.
  bool evict_slowest(const asio::ip::address* peer) {
    const std::int64_t now = now_ticks();
    const std::int64_t grace = options.first_request_grace.count();
    Entry* oldest = nullptr;
    std::uint64_t oldest_id = 0;
    std::pair<bool, std::int64_t> oldest_rank{};
    for (auto& [id, entry] : open) {
      if (entry.evicting || entry.retiring || (peer && entry.connection->peer != *peer)) continue;
      const Connection& connection = *entry.connection;
      if (!connection.waits_at(now)) continue;
      const bool in_grace = !connection.worked_for.load() && now - connection.opened_at < grace;
      const std::pair<bool, std::int64_t> rank{in_grace, connection.waiting_since.load()};
      if (!oldest || rank < oldest_rank) {
        oldest = &entry;
        oldest_id = id;
        oldest_rank = rank;
      }
    }
    if (!oldest) return false;
    close_for_room(oldest_id, *oldest);
    return true;
  }

  // The close runs on the connection's strand, where a connection that has begun a request meanwhile (or whose
  // body came on at its pace) is spared; under the lock.
  void close_for_room(std::uint64_t id, Entry& entry) {
    entry.evicting = true;
    ++closing;
    asio::post(entry.strand, [self = weak_from_this(), id, connection = entry.connection] {
      const bool close = connection->waits_at(now_ticks()) && connection->close;
      if (close) connection->close();
      if (auto server = self.lock()) server->evicted(id, close);
    });
  }

  // The close of a connection chosen for closing ran on its strand: its descriptor is free (`closed`), or it was
  // spared and counts again, and the accept loop plans anew.
  void evicted(std::uint64_t id, bool closed_now) {
    std::lock_guard lock(mutex);
    auto found = open.find(id);
    if (found == open.end()) return;
    Entry& entry = found->second;
    if (!entry.evicting || entry.closed) return;
    --closing;
    if (closed_now) {
      entry.closed = true;
      ++closed;
    } else {
      entry.evicting = false;
    }
    wake_accepting();
  }

  std::nullopt_t refuse_full(const asio::ip::address& peer) {
    note_full(&peer);
    return std::nullopt;
  }

  // Logs once per episode: one at the cap in all ends when the listen queue is found empty with room to spare,
  // one at a cap per peer when a newcomer of any peer is admitted within its own.
  void note_full(const asio::ip::address* peer) {
    bool& logged = peer ? peer_full_logged : full_logged;
    if (logged) return;
    logged = true;
    CZ_WARN("gateway listener is at its connection cap ({} in all, {} per peer{}); making room for newcomers",
            std::min(options.max_connections, util::descriptor_limit() / 4),
            options.max_connections_per_peer ? std::to_string(*options.max_connections_per_peer) : "no cap",
            peer ? "; newest peer " + peer->to_string() : std::string());
  }
};

// An absolute-form target ("http://host:port/path?query") leaves its path and query in the head, "/" when it
// has none, and its authority in the request.
void split_absolute_target(GatewayRequest& request) {
  const std::string target(to_std(request.head.target()));
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string::npos) return;
  const std::string_view scheme = std::string_view(target).substr(0, scheme_end);
  if (!util::ascii_iequals(scheme, "http") && !util::ascii_iequals(scheme, "https")) return;
  const auto authority_start = scheme_end + 3;
  auto path_start = target.find_first_of("/?", authority_start);
  if (path_start == std::string::npos) path_start = target.size();
  request.target_authority = target.substr(authority_start, path_start - authority_start);
  std::string rest = target.substr(path_start);
  if (rest.empty() || rest.front() == '?') rest.insert(rest.begin(), '/');
  request.head.target(to_beast(rest));
}

// The time a head (or a TLS handshake) may take: the header deadline, and never longer than the idle limit.
std::chrono::steady_clock::duration head_limit(const ServeOptions& options) {
  return std::min(options.pace.header_deadline, options.idle_limit);
}

template <class Stream>
beast::tcp_stream& tcp_of(Stream& stream) {
  return beast::get_lowest_layer(stream);
}

// The body of one request, read from its connection on demand; unusable once the exchange has ended.
template <class Stream>
class StreamBody final : public RequestBody {
 public:
  StreamBody(Stream& stream, beast::flat_buffer& buffer, Parser& parser, Connection& control, ServeOptions options,
             std::optional<std::size_t> cap, bool expects_continue)
      : stream_(&stream), buffer_(&buffer), parser_(&parser), control_(&control), options_(options), pace_(options.pace),
        cap_(cap), expects_continue_(expects_continue) {}

  void detach() { stream_ = nullptr; }

  shell::Task<util::Result<std::string>> read_some() override {
    if (stream_ == nullptr) co_return util::fail(std::string("the request has already been answered"));
    if (parser_->is_done()) co_return std::string();
    if (expects_continue_) {
      expects_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      error_code ec;
      tcp_of(*stream_).expires_after(options_.idle_limit);
      co_await asio::async_write(*stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return util::fail(shell::socket_error_text(ec));
    }
    std::string piece(kBodyPiece, '\0');
    std::size_t got = 0;
    if (body_since_ == 0) {
      body_since_ = now_ticks();
      progress_.begin(std::chrono::steady_clock::now());
      control_->progress_until.store(ticks_of(progress_.until()));
    }
    while (got == 0 && !parser_->is_done()) {
      parser_->get().body().data = piece.data();
      parser_->get().body().size = piece.size();
      error_code ec;
      const auto allowed = pace_.allowance();
      if (allowed <= BodyPace::Duration::zero()) {
        tcp_of(*stream_).close();
        co_return util::fail(std::string(BODY_TOO_SLOW));
      }
      tcp_of(*stream_).expires_after(std::min<BodyPace::Duration>(allowed, options_.idle_limit));
      const auto began = std::chrono::steady_clock::now();
      control_->waiting(body_since_);
      co_await http::async_read_some(*stream_, *buffer_, *parser_, asio::redirect_error(asio::use_awaitable, ec));
      control_->working();
      if (ec == http::error::need_buffer) ec = {};
      got = piece.size() - parser_->get().body().size;
      const auto ended = std::chrono::steady_clock::now();
      pace_.record(ended - began, got);
      progress_.arrived(got, ended);
      control_->progress_until.store(ticks_of(progress_.until()));
      if (ec == beast::error::timeout) co_return util::fail(std::string(BODY_TOO_SLOW));
      if (ec) co_return util::fail(shell::socket_error_text(ec));
    }
    piece.resize(got);
    read_ += got;
    if (cap_ && read_ > *cap_) co_return util::fail(std::string(LENGTH_LIMIT_EXCEEDED));
    co_return piece;
  }

  shell::Task<util::Result<std::string>> read_all(std::size_t limit) override {
    if (cap_ && *cap_ < limit) limit = *cap_;
    std::optional<std::uint64_t> declared;
    if (const auto length = parser_->content_length()) declared = *length;
    co_return co_await read_pieces_whole(*this, limit, declared);
  }


 private:
  Stream* stream_;
  beast::flat_buffer* buffer_;
  Parser* parser_;
  Connection* control_;
  ServeOptions options_;
  BodyPace pace_;
  BodyProgress progress_;
  std::int64_t body_since_ = 0;  // when the body's first read began
  std::optional<std::size_t> cap_;
  bool expects_continue_;
  std::size_t read_ = 0;
};

// Errors of the parser itself (a malformed or oversized head), answered with 400 before the connection closes;
// a closed, reset or silent connection just ends.
bool is_malformed_request(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// The answer to a head the parser refused: 431 for one longer than the parser's limit, else 400.
template <class Stream>
shell::Task<void> send_bad_request(Stream& stream, const ServeOptions& options, const error_code& why) {
  const auto status =
      why == http::error::header_limit ? http::status::request_header_fields_too_large : http::status::bad_request;
  http::response<http::string_body> response{status, 11};
  response.keep_alive(false);
  response.prepare_payload();
  error_code ec;
  tcp_of(stream).expires_after(options.idle_limit);
  co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
}

shell::Task<void> linger(beast::tcp_stream& tcp) {
  error_code ec;
  tcp.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  tcp.expires_after(kLingerLimit);
  std::array<char, 16 * 1024> sink{};
  std::size_t total = 0;
  while (total < kLingerBytes) {
    const std::size_t n =
        co_await tcp.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    total += n;
  }
}

// Reads the client's side of a server-sent-event response until it ends, dropping what comes (the reply ends the
// connection, so nothing a client sends meanwhile is a request), then stops the stream: a client gone (its end of
// stream or a reset) ends its wait at once, not at the next keep-alive that fails to arrive, and the wait's
// slot is free again. Signals `ended` once it no longer touches the stream.
template <class Stream>
shell::Task<void> watch_client(Stream& stream, std::shared_ptr<EventStream> events,
                               std::shared_ptr<shell::Channel<int>> ended) {
  std::array<char, 1024> sink{};
  error_code ec;
  while (!ec) co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
  events->stop();
  ended->send(0);
}

// A server-sent-event response: its head without a length (the body ends with the connection), then each piece
// of the stream written as it comes, while `watch_client` reads the other way. The connection counts as idle
// meanwhile, so a drain closes it at once: closing stops the stream, whose next look ends it.
template <class Stream>
shell::Task<void> write_event_stream(Stream& stream, GatewayResponse& response, Connection& control,
                                     const std::atomic<bool>& draining, unsigned version, const ServeOptions& options) {
  http::response<http::empty_body> head{response.message.result(), version};
  for (const auto& field : response.message.base()) head.set(field.name_string(), field.value());
  head.keep_alive(false);
  error_code ec;
  http::response_serializer<http::empty_body> serializer(head);
  tcp_of(stream).expires_after(options.idle_limit);
  co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
  const auto events = response.stream;
  auto close = std::move(control.close);
  control.close = [close, events] {
    events->stop();
    if (close) close();
  };
  control.busy = false;
  control.streaming.store(true);
  if (draining.load() || ec) events->stop();  // a drain that came while the handler ran passed this connection by
  if (ec) co_return;
  // The read has no time limit (the writes keep theirs: a limit set while a read is pending applies to writes).
  tcp_of(stream).expires_never();
  auto watched = std::make_shared<shell::Channel<int>>();
  auto watching = watch_client(stream, events, watched);
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  asio::co_spawn(strand, std::move(watching), [](std::exception_ptr error) {
    if (error) shell::detail::log_task_exception("gateway wait's client watch", error);
  });
  while (!ec) {
    std::optional<std::string> piece = co_await events->next();
    if (!piece) break;
    tcp_of(stream).expires_after(options.idle_limit);
    co_await asio::async_write(stream, asio::buffer(piece->data(), piece->size()),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  events->stop();
  tcp_of(stream).cancel();  // ends the watch's read
  co_await watched->receive();
}

// Serves one connection to its end; runs on the connection's strand.
// The stream is made here from the socket, so that no temporary stream is passed to the coroutine
// (shell/runtime.h's coroutine-temporary rule).
template <class Stream>
Stream make_stream(tcp::socket socket, Server& server) {
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    return TlsStream(std::move(socket), *server.tls);
  } else {
    return beast::tcp_stream(std::move(socket));
  }
}

// The connection's stream as the HTTP/2 session reads and writes it.
template <class Stream>
class StreamBytes final : public ByteStream {
 public:
  explicit StreamBytes(Stream& stream) : stream_(stream) {}
  shell::Task<std::size_t> read_some(asio::mutable_buffer into, error_code& ec) override {
    co_return co_await stream_.async_read_some(into, asio::redirect_error(asio::use_awaitable, ec));
  }
  shell::Task<void> write_all(asio::const_buffer bytes, error_code& ec) override {
    co_await asio::async_write(stream_, bytes, asio::redirect_error(asio::use_awaitable, ec));
  }
  void shutdown_send() override {
    error_code ignored;
    tcp_of(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
  void close() override { tcp_of(stream_).close(); }

 private:
  Stream& stream_;
};

// Serves the connection as HTTP/2 to its end; `received` holds what was read of it already. The session keeps its
// own time limits, so the stream's own are off; it counts as idle (for the caps) while no stream is open.
template <class Stream>
shell::Task<void> serve_http2(Server& server, std::uint64_t id, Connection& control, Stream& stream,
                              const tcp::endpoint& peer, std::string received) {
  tcp_of(stream).expires_never();
  StreamBytes<Stream> io(stream);
  Http2Limits limits;
  limits.idle_limit = server.options.idle_limit;
  limits.pace = server.options.pace;
  const Http2Ties ties{server.waits, [&server, id] { return server.end_for_room(id); }};
  auto session = make_http2_session(io, server.router, peer, limits, server.base, ties, [&control](bool waiting) {
    if (waiting) {
      control.waiting();
    } else {
      control.working();
    }
  });
  control.drain = [session] { session->shut_down(); };
  if (server.draining.load()) session->shut_down();
  co_await session->run(std::move(received));
  control.drain = nullptr;
}

// Reads until the bytes so far either are the HTTP/2 preface or cannot become it; they stay in `buffer` for
// whichever protocol follows. False also when the connection ended first (`ec` says so).
shell::Task<bool> opens_with_http2_preface(beast::tcp_stream& stream, beast::flat_buffer& buffer, error_code& ec) {
  for (;;) {
    const std::string_view got(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (!may_be_http2_preface(got)) co_return false;
    if (got.size() >= HTTP2_PREFACE.size()) co_return true;
    const std::size_t n =
        co_await stream.async_read_some(buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    if (ec) co_return false;
  }
}

template <class Stream>
shell::Task<void> run_connection(std::shared_ptr<Server> server, std::uint64_t id,
                                 std::shared_ptr<Connection> control, tcp::socket socket, tcp::endpoint peer) {
  Stream stream = make_stream<Stream>(std::move(socket), *server);
  // Unregisters the connection before its stream is destroyed (declared after it, so destroyed first).
  struct Registration {
    Server& server;
    std::uint64_t id;
    Connection& control;
    // The socket closes before the connection leaves the count of descriptors the listener holds.
    ~Registration() {
      if (control.close) control.close();
      control.close = nullptr;
      server.remove(id);
    }
  } registration{*server, id, *control};
  control->close = [&stream] { tcp_of(stream).close(); };
  const ServeOptions options = server->options;
  error_code ec;

  if constexpr (std::is_same_v<Stream, TlsStream>) {
    control->waiting();
    tcp_of(stream).expires_after(head_limit(options));
    co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (negotiated_http2(stream.native_handle())) {
      co_await serve_http2(*server, id, *control, stream, peer, {});
      co_return;
    }
  }

  beast::flat_buffer buffer;
  if constexpr (!std::is_same_v<Stream, TlsStream>) {
    control->waiting();
    tcp_of(stream).expires_after(options.idle_limit);
    const bool http2 = co_await opens_with_http2_preface(stream, buffer, ec);
    if (ec) co_return;
    if (http2) {
      const std::string received(static_cast<const char*>(buffer.data().data()), buffer.size());
      co_await serve_http2(*server, id, *control, stream, peer, received);
      co_return;
    }
  }
  while (!server->draining.load()) {
    Parser parser;
    // The route's own limit applies when the body is read. (Beast 1.74 compares a length with an empty
    // optional limit as exceeding it, so "no limit" is the largest one.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    control->progress_until.store(0);
    control->waiting();
    if (buffer.size() == 0) {
      // The next request may be a while coming (the idle limit); once its first byte is here, the whole head
      // must follow within the header deadline.
      tcp_of(stream).expires_after(options.idle_limit);
      const std::size_t n =
          co_await stream.async_read_some(buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
      buffer.commit(n);
      if (ec) break;
    }
    tcp_of(stream).expires_after(head_limit(options));
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    control->working();
    if (ec) {
      if (is_malformed_request(ec)) co_await send_bad_request(stream, options, ec);
      break;
    }
    control->busy = true;
    tcp_of(stream).expires_never();  // the handler may take its time; reads and writes set their own limit

    GatewayRequest request;
    request.head = parser.get().base();
    request.peer = peer;
    request.waits = server->waits;
    split_absolute_target(request);
    const unsigned version = request.head.version();
    const bool wants_keep_alive = parser.get().keep_alive();
    const auto expect = request.head.find(http::field::expect);
    const bool expects_continue = version >= 11 && expect != request.head.end() &&
                                  util::ascii_iequals(to_std(expect->value()), "100-continue");
    auto body = std::make_shared<StreamBody<Stream>>(stream, buffer, parser, *control, options,
                                                     server->router->body_limit(request.head), expects_continue);
    request.body = body;

    GatewayResponse response = co_await server->router->handle(std::move(request));
    body->detach();
    if (response.stream) {
      co_await write_event_stream(stream, response, *control, server->draining, version, options);
      break;
    }
    const bool body_read = parser.is_done();
    // When newcomers wait for room, the answer may end its connection so that the cap's places turn over.
    const bool keep_alive = wants_keep_alive && body_read && !server->draining.load() && !server->end_for_room(id);
    response.message.version(version);
    response.message.keep_alive(keep_alive);
    tcp_of(stream).expires_after(options.idle_limit);
    co_await http::async_write(stream, response.message, asio::redirect_error(asio::use_awaitable, ec));
    control->busy = false;
    if (ec) break;
    if (!keep_alive) {
      if (!body_read) co_await linger(tcp_of(stream));
      break;
    }
  }
  tcp_of(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
  tcp_of(stream).close();
}

template <class Stream>
void spawn_connection(const std::shared_ptr<Server>& server, tcp::socket socket, const tcp::endpoint& peer) {
  auto executor = socket.get_executor();
  auto admitted = server->add(executor, peer.address());
  if (!admitted) {
    error_code ignored;
    socket.close(ignored);
    return;
  }
  auto [id, control] = *admitted;
  auto connection = run_connection<Stream>(server, id, control, std::move(socket), peer);
  asio::co_spawn(executor, std::move(connection), [](std::exception_ptr error) {
    if (error) shell::detail::log_task_exception("gateway connection", error);
  });
}

// Serves one accepted connection in a task of its own.
void admit(const std::shared_ptr<Server>& server, tcp::socket socket) {
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;  // gone already
  socket.set_option(tcp::no_delay(true), ec);
  if (server->tls) {
    spawn_connection<TlsStream>(server, std::move(socket), peer);
  } else {
    spawn_connection<beast::tcp_stream>(server, std::move(socket), peer);
  }
}

// How many connections wait in the kernel's queue of `listener` to be accepted (Linux reports it for a listening
// socket in TCP_INFO); 1 when it cannot say but one is ready.
std::size_t queued_connections(tcp::acceptor& listener) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(listener.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0) return info.tcpi_unacked;
  pollfd ready{listener.native_handle(), POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0 ? 1 : 0;
}

shell::Task<util::Result<void>> accept_loop(std::shared_ptr<Server> server, std::shared_ptr<tcp::acceptor> listener,
                                            asio::any_io_executor base) {
  // A failing accept is one episode until an accept succeeds: logged once, with pauses that grow meanwhile.
  std::optional<std::chrono::milliseconds> failing;
  // After each accept the loop takes what else the kernel holds ready at once (see kAcceptBatch), without
  // blocking: the asynchronous accept waits for the next.
  error_code blocking_off;
  listener->non_blocking(true, blocking_off);
  for (;;) {
    if (!server->has_room()) {
      // At the cap, newcomers wait in the kernel's queue (first come, first served) rather than being taken and
      // closed: once one waits there, the connections below make room for it.
      error_code ec;
      co_await listener->async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !listener->is_open()) co_return util::Result<void>{};
      while (!server->has_room()) {
        const std::size_t queued = queued_connections(*listener);
        if (queued == 0) break;  // gone from the queue meanwhile
        server->make_room(queued);
        co_await server->wait_for_room();
        if (!listener->is_open()) co_return util::Result<void>{};
      }
      continue;
    }
    tcp::socket socket(asio::make_strand(base));
    error_code ec;
    co_await listener->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !listener->is_open()) co_return util::Result<void>{};
    if (ec) {
      if (!shell::is_transient_accept_error(ec)) co_return util::fail(shell::socket_error_text(ec));
      if (!failing) {
        CZ_WARN("gateway could not accept a connection ({}); accepting again shortly", shell::socket_error_text(ec));
        failing = kAcceptRetryPause;
      } else {
        failing = std::min(*failing * 2, kAcceptRetryLongest);
      }
      server->relieve();
      asio::steady_timer pause(listener->get_executor(), *failing);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (failing) {
      CZ_INFO("gateway accepts connections again");
      failing.reset();
    }
    admit(server, std::move(socket));
    for (std::size_t taken = 1; !blocking_off && taken < kAcceptBatch && server->has_room(); ++taken) {
      tcp::socket ready(asio::make_strand(base));
      listener->accept(ready, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) server->queue_emptied();
      if (ec) break;  // none ready (or a failure, which the asynchronous accept meets and handles)
      admit(server, std::move(ready));
    }
  }
}

void close_listener(const std::shared_ptr<tcp::acceptor>& listener) {
  asio::post(listener->get_executor(), [listener] {
    error_code ignored;
    listener->close(ignored);
  });
}

}  // namespace

util::Result<tcp::endpoint> parse_socket_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return util::fail(std::string("invalid socket address syntax"));
  error_code ec;
  const auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (ec) return util::fail(std::string("invalid socket address syntax"));
  const std::string_view port_text = text.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, parsed] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || parsed != std::errc() || end != port_text.data() + port_text.size()) {
    return util::fail(std::string("invalid socket address syntax"));
  }
  return tcp::endpoint(address, port);
}

std::expected<std::shared_ptr<tcp::acceptor>, error_code> bind_listener(const asio::any_io_executor& executor,
                                                                         const tcp::endpoint& endpoint) {
  auto listener = std::make_shared<tcp::acceptor>(asio::make_strand(executor));
  error_code ec;
  listener->open(endpoint.protocol(), ec);
  if (!ec) listener->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener->bind(endpoint, ec);
  if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return listener;
}

shell::Task<util::Result<void>> serve_connections(std::shared_ptr<tcp::acceptor> listener,
                                                  std::shared_ptr<const ServedRouter> router,
                                                  std::shared_ptr<ssl::context> tls, ShutdownSignal shutdown,
                                                  ServeOptions options) {
  auto server = std::make_shared<Server>();
  server->router = std::move(router);
  server->tls = std::move(tls);
  server->room_timer = std::make_shared<asio::steady_timer>(listener->get_executor());
  server->options = options;
  server->waits = WaitLimiter::make([weak = std::weak_ptr<Server>(server)]() -> std::size_t {
    auto alive = weak.lock();
    return alive ? alive->cap() / 2 : 1;
  });
  if (server->tls) offer_http2_alpn(server->tls->native_handle());
  const asio::any_io_executor base = co_await asio::this_coro::executor;
  server->base = base;

  auto accepted = std::make_shared<shell::Channel<util::Result<void>>>();
  auto accepting = accept_loop(server, listener, base);
  asio::co_spawn(listener->get_executor(), std::move(accepting),
                 [accepted](std::exception_ptr error, util::Result<void> result) {
                   if (error) {
                     shell::detail::log_task_exception("gateway accept loop", error);
                     result = util::fail(std::string("the accept loop failed"));
                   }
                   accepted->send(std::move(result));
                 });
  auto watcher = [shutdown = std::move(shutdown), listener]() -> shell::Task<void> {
    co_await shutdown();
    close_listener(listener);
  };
  asio::co_spawn(base, std::move(watcher), [](std::exception_ptr error) {
    if (error) shell::detail::log_task_exception("gateway shutdown watcher", error);
  });

  std::optional<util::Result<void>> result = co_await accepted->receive();
  close_listener(listener);  // after an accept failure: nothing may bind to it any more
  server->drain();
  co_await server->drained.receive();
  // The bookkeeping the last requests queued is on disk before the listener reports itself stopped.
  if (auto* runtime = shell::Runtime::current()) {
    co_await runtime->spawn_blocking([] { request_writes::flush(); });
  } else {
    request_writes::flush();
  }
  co_return result.value_or(util::Result<void>{});
}

}  // namespace corvane::gateway
