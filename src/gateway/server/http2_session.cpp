/*
 * Serves one client connection over HTTP/2 by driving an nghttp2 session. A read loop feeds socket
 * bytes to the library, whose callbacks open streams, collect heads and start a handler for each
 * accepted request; replies are queued back into the library, and a writer coroutine drains it to
 * the socket while a sweeper applies the time limits. Session and stream state stays on the
 * connection's strand and has no lock; handlers run on strands of their own and hop over to read a
 * body. `run` returns only after the writer has finished and the last handler has returned.
 */
#include "gateway/server/http2_session.h"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "util/log.h"
#include "util/utf8.h"

namespace corvane::gateway {

constexpr std::string_view kLogTarget = "corvane::gateway::http2";

namespace http2_detail {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Per-stream receive window and the connection's: what one stream, and all of them together, may have buffered
// before a handler reads it.
constexpr std::int32_t kStreamWindow = 1024 * 1024;
constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;
constexpr std::size_t kWriteBatch = 256 * 1024;
// After cutting a client off, what it still sends is read and dropped for a moment, so that the kernel does not
// reset the connection before the client has read the GOAWAY.
constexpr auto kCutLinger = std::chrono::seconds(2);
constexpr std::size_t kCutLingerBytes = 4 * 1024 * 1024;

class Session;

// A condition on the strand: `wait` returns after `notify` (or at once when notified since the last wait).
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& executor) : timer_(executor) {}
  shell::Task<void> wait() {
    // The timer never expires by itself: `notify` cancels it, and that resumes the coroutine. A
    // notify with nobody waiting cancels nothing, so the flag keeps it for the next wait. Only one
    // coroutine may wait at a time, since setting the expiry again cancels an earlier wait.
    if (!notified_) {
      timer_.expires_at(Clock::time_point::max());
      error_code ignored;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    notified_ = false;
  }
  void notify() {
    notified_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool notified_ = false;
};

// The request body of one stream: the DATA the client sent, taken by the handler piece by piece. Each piece taken
// is given back to the flow-control windows, so a client can only ever be a window ahead of the handler.
class StreamBody final : public RequestBody {
 public:
  StreamBody(const asio::any_io_executor& executor, std::weak_ptr<Session> session, std::int32_t id,
             std::optional<std::size_t> cap, std::optional<std::uint64_t> declared, const RequestPace& pace)
      : executor_(executor), session_(std::move(session)), id_(id), cap_(cap), declared_(declared),
        arrived_(executor), pace_(pace) {
    progress_.begin(Clock::now());
  }

  // The handler runs on a strand of its own; the body's state belongs to the connection's strand.
  shell::Task<util::Result<std::string>> read_some() override {
    // Hops to the connection's strand, where `arrive`, `end` and `fail` run, and back to the
    // caller's executor with the result; the queue therefore needs no lock.
    co_return co_await asio::co_spawn(executor_, read_on_connection(), asio::use_awaitable);
  }
  shell::Task<util::Result<std::string>> read_all(std::size_t limit) override {
    if (cap_ && *cap_ < limit) limit = *cap_;
    co_return co_await read_pieces_whole(*this, limit, declared_);
  }

  void arrive(const std::uint8_t* data, std::size_t size) {
    progress_.arrived(size, Clock::now());
    pieces_.emplace_back(reinterpret_cast<const char*>(data), size);
    arrived_.notify();
  }
  void end() {
    ended_ = true;
    arrived_.notify();
  }
  void fail(std::string why) {
    if (!failure_) failure_ = std::move(why);
    arrived_.notify();
  }
  // Bytes that arrived and were not taken (given back when the stream closes).
  std::size_t unread() const {
    std::size_t n = 0;
    for (const auto& piece : pieces_) n += piece.size();
    return n;
  }
  void drop() { pieces_.clear(); }
  bool ended() const { return ended_; }
  bool waiting() const { return waiting_; }
  // Its bytes come at an upload's pace (a wait for them is progress, not a client keeping the connection waiting).
  bool keeps_pace(Clock::time_point now) const { return progress_.keeps_pace(now); }
  // Waiting for bytes longer than the pace allows.
  bool overdue(Clock::time_point now) const {
    // Counts the present wait only, as `pace_` is charged for a wait when it ends. With an
    // allowance of 5 s left, a wait begun 5 s ago is overdue.
    return waiting_ && pace_.allowance() - (now - wait_began_) <= BodyPace::Duration::zero();
  }

 private:
  shell::Task<util::Result<std::string>> read_on_connection();

  asio::any_io_executor executor_;
  // Weak, because the session holds the body through its streams, so a shared pointer would close
  // a cycle, and because a handler may still hold the body once the session has gone.
  std::weak_ptr<Session> session_;
  std::int32_t id_;
  std::optional<std::size_t> cap_;
  std::optional<std::uint64_t> declared_;
  Signal arrived_;
  std::deque<std::string> pieces_;
  bool ended_ = false;
  bool waiting_ = false;
  std::optional<std::string> failure_;
  std::size_t taken_ = 0;
  BodyPace pace_;
  BodyProgress progress_;
  Clock::time_point wait_began_;
};

// One request and its reply. The session's map and the `serve_stream` coroutine share it, so it
// outlives its removal from the map when the client resets it; `closed` then tells the coroutine
// that the id must not be answered any more.
struct Stream {
  std::int32_t id = 0;
  GatewayRequest request;
  std::string method, path, authority;
  std::size_t header_bytes = 0;
  Clock::time_point opened_at = Clock::now();
  bool head_done = false;       // its header block has ended
  bool request_ended = false;   // the client has ended its side (END_STREAM)
  bool refused = false;         // reset while its head arrived
  bool oversized = false;       // its header list is over the limit: answered 431
  std::shared_ptr<StreamBody> body;
  // The reply: its body as far as it is known, how much of it went out, and whether more may come.
  bool answered = false;
  std::string out;
  std::size_t sent = 0;
  bool out_ended = false;
  std::shared_ptr<EventStream> events;
  bool closed = false;
  Clock::time_point progress = Clock::now();
};

// Owns the nghttp2 session, the stream map and the counters that decide when the connection may
// end. The writer, the sweeper and each running handler carry a shared pointer to it, so it must
// itself be made as a shared pointer. Its methods belong on the executor that runs `run`.
class Session final : public Http2Session, public std::enable_shared_from_this<Session> {
 public:
  Session(ByteStream& io, std::shared_ptr<const ServedRouter> router, asio::ip::tcp::endpoint peer, Http2Limits limits,
          asio::any_io_executor handlers, Http2Ties ties, std::function<void(bool)> waiting)
      : io_(io), router_(std::move(router)), peer_(std::move(peer)), limits_(limits), handlers_(std::move(handlers)),
        ties_(std::move(ties)), waiting_(std::move(waiting)) {}

  ~Session() override {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  shell::Task<void> run(std::string received) override;
  void shut_down() override;

  void give_back(std::int32_t id, std::size_t size) {
    if (session_ == nullptr || finished_) return;
    nghttp2_session_consume(session_, id, size);
    wake_writer();
  }

  // Tells the listener whether the connection now waits on its client alone (see make_http2_session).
  void refresh_waiting() {
    if (!waiting_ || finished_) return;
    const bool now = waits_on_client();
    if (reported_waiting_ == now) return;
    reported_waiting_ = now;
    waiting_(now);
  }

 private:
  friend struct Callbacks;

  bool start();
  bool feed(const std::uint8_t* data, std::size_t size);
  shell::Task<void> writer(std::shared_ptr<Session> self);
  shell::Task<void> sweeper(std::shared_ptr<Session> self);
  shell::Task<void> serve_stream(std::shared_ptr<Session> /*alive*/, std::shared_ptr<Stream> stream);
  shell::Task<void> linger();
  void sweep();
  void wake_writer() {
    if (writer_signal_) writer_signal_->notify();
  }
  void dispatch(const std::shared_ptr<Stream>& stream, bool body_ended);
  void answer(Stream& stream, GatewayResponse& response);
  // Ends the session gracefully when the listener wants its place and no server-sent stream rides on it.
  void end_if_room_wanted();
  void refuse_oversized(Stream& stream);
  bool waits_on_client() const;
  void cut_off(std::string_view why);
  void note_reset();
  void settle_if_done();
  void opened(const std::shared_ptr<Stream>& stream);
  void closed(std::int32_t id);
  std::shared_ptr<Stream> find(std::int32_t id) {
    auto found = streams_.find(id);
    return found == streams_.end() ? nullptr : found->second;
  }

  // A reference: the stream must stay alive until `run` has returned. The sweeper may wake later
  // than that, so it tests `writer_done_` after each sleep before it touches the stream.
  ByteStream& io_;
  std::shared_ptr<const ServedRouter> router_;
  asio::ip::tcp::endpoint peer_;
  Http2Limits limits_;
  asio::any_io_executor handlers_;
  Http2Ties ties_;
  std::function<void(bool)> waiting_;
  std::optional<bool> reported_waiting_;
  asio::any_io_executor executor_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::size_t running_ = 0;  // handlers that have not returned, including those of reset streams
  std::optional<Signal> writer_signal_;
  std::optional<Signal> settled_;
  bool writer_done_ = false;
  bool finished_ = false;  // the connection is closing; no new work
  bool shutting_ = false;  // GOAWAY sent for a graceful end
  bool cut_ = false;       // cut off for abuse
  bool shut_down_asked_ = false;
  Clock::time_point last_read_ = Clock::now();
  std::optional<Clock::time_point> writing_since_;
  // The header block being received: its bytes and its CONTINUATION frames so far.
  std::size_t block_bytes_ = 0;
  std::size_t block_continuations_ = 0;
  std::deque<Clock::time_point> resets_;
};

shell::Task<util::Result<std::string>> StreamBody::read_on_connection() {
  for (;;) {
    // A failure goes ahead of pieces already buffered: once the body has failed, no more of it is
    // handed out, and each later read repeats the reason.
    if (failure_) co_return util::fail(*failure_);
    if (!pieces_.empty()) {
      std::string piece = std::move(pieces_.front());
      pieces_.pop_front();
      taken_ += piece.size();
      // Bytes are recorded with no time here, and waiting time with no bytes below, so the time
      // the handler spends between two reads is not charged to the client.
      pace_.record(BodyPace::Duration::zero(), piece.size());
      if (auto session = session_.lock()) session->give_back(id_, piece.size());
      // The cap applies to the bytes taken, whatever length was declared. With a cap of 10 and
      // pieces of 6 and 5, the first read succeeds and the second fails at 11; exactly 10 passes.
      if (cap_ && taken_ > *cap_) {
        failure_ = std::string(LENGTH_LIMIT_EXCEEDED);
        co_return util::fail(*failure_);
      }
      co_return piece;
    }
    if (ended_) co_return std::string();
    waiting_ = true;
    wait_began_ = Clock::now();
    if (auto session = session_.lock()) session->refresh_waiting();
    co_await arrived_.wait();
    waiting_ = false;
    pace_.record(Clock::now() - wait_began_, 0);
    if (auto session = session_.lock()) session->refresh_waiting();
  }
}

// The nghttp2 callbacks, each handing over to the session its user data points to.
struct Callbacks {
  static Session& of(void* user) { return *static_cast<Session*>(user); }

  // Measures a header block by its frames, before its fields are counted. A block split over
  // endless CONTINUATION frames never reaches `frame_received`, so the limits are applied as each
  // frame begins. With a header list limit of 16 KiB, a block of more than 32 KiB is cut off.
  static int begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
    Session& s = of(user);
    if (hd->type == NGHTTP2_HEADERS) {
      s.block_bytes_ = hd->length;
      s.block_continuations_ = 0;
    } else if (hd->type == NGHTTP2_CONTINUATION) {
      s.block_bytes_ += hd->length;
      ++s.block_continuations_;
      if (s.block_continuations_ > s.limits_.max_continuations || s.block_bytes_ > 2 * s.limits_.max_header_list) {
        s.cut_off("a header block without end");
      }
    }
    return 0;
  }

  static int begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Session& s = of(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_shared<Stream>();
    stream->id = frame->hd.stream_id;
    s.opened(stream);
    return 0;
  }

  static int header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                    std::size_t name_length, const std::uint8_t* value, std::size_t value_length, std::uint8_t,
                    void* user) {
    Session& s = of(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto stream = s.find(frame->hd.stream_id);
    if (!stream || stream->refused || stream->oversized) return 0;
    // Each field counts 32 bytes on top of name and value, as HTTP/2 measures a header list:
    // ":method" with "GET" is 7 + 3 + 32 = 42. Trailers add to the same sum as the head.
    stream->header_bytes += name_length + value_length + 32;
    if (stream->header_bytes > s.limits_.max_header_list) {
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        stream->oversized = true;  // answered once its head has ended, as an oversized HTTP/1.1 head is
      } else {
        // Trailers over the limit: the handler is running already; its read fails and the stream ends.
        stream->refused = true;
        if (stream->body) stream->body->fail("the request trailers are too large");
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL);
      }
      return 0;
    }
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers carry nothing the routes read
    const std::string_view n(reinterpret_cast<const char*>(name), name_length);
    const std::string_view v(reinterpret_cast<const char*>(value), value_length);
    // These pseudo-fields are set aside for `dispatch`; another name starting with ":", such as
    // ":scheme", is passed over. Ordinary fields are inserted, not replaced, so a repeated Host
    // stays visible to the hardening layer as two.
    if (n == ":method") {
      stream->method = v;
    } else if (n == ":path") {
      stream->path = v;
    } else if (n == ":authority") {
      stream->authority = v;
    } else if (!n.empty() && n.front() != ':') {
      stream->request.head.insert(to_beast(n), to_beast(v));
    }
    return 0;
  }

  static int frame_received(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Session& s = of(user);
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        auto stream = s.find(frame->hd.stream_id);
        if (!stream) return 0;
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          stream->head_done = true;
          stream->request_ended = end_stream;
          // An oversized head is not dispatched: its fields were dropped from the point where the
          // limit was passed, so a route would see only part of them.
          if (stream->oversized) {
            s.refuse_oversized(*stream);
          } else if (!stream->refused) {
            s.dispatch(stream, end_stream);
          }
          s.refresh_waiting();
        } else if (end_stream) {
          stream->request_ended = true;
          if (stream->body) stream->body->end();
        }
        return 0;
      }
      case NGHTTP2_DATA:
        if (end_stream) {
          if (auto stream = s.find(frame->hd.stream_id)) {
            stream->request_ended = true;
            if (stream->body) stream->body->end();
          }
        }
        return 0;
      case NGHTTP2_RST_STREAM:
        s.note_reset();
        return 0;
      default:
        return 0;
    }
  }

  static int data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                        std::size_t size, void* user) {
    Session& s = of(user);
    auto stream = s.find(id);
    // Without this, DATA sent to a stream already answered would use up the connection's window,
    // which all streams share, and uploads on the others would stall.
    if (!stream || !stream->body || stream->answered) {
      // Nobody reads it any more: its window is given back at once.
      nghttp2_session_consume(session, id, size);
      return 0;
    }
    stream->progress = Clock::now();
    stream->body->arrive(data, size);
    return 0;
  }

  static int frame_sent(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Session& s = of(user);
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      // A reply that went out before its request ended ends the client's side too.
      if (auto stream = s.find(frame->hd.stream_id); stream && !stream->request_ended) {
        // NO_ERROR tells the client to stop uploading without taking the reply for a failed one.
        // Without the reset the stream would stay half open, and in the map, until the client had
        // sent its whole body.
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
      }
    }
    return 0;
  }

  static int stream_closed(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    of(user).closed(id);
    return 0;
  }

  static ssize_t read_reply(nghttp2_session*, std::int32_t id, std::uint8_t* into, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source*, void* user) {
    Session& s = of(user);
    auto stream = s.find(id);
    if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    // Copies at most `length` bytes a call. With 40000 bytes in `out` and a `length` of 16384, the
    // calls yield 16384, 16384 and 7232, and the last sets EOF if the reply is complete. If more
    // may come, the next call finds nothing and defers the stream until
    // `nghttp2_session_resume_data`.
    const std::size_t n = std::min(length, stream->out.size() - stream->sent);
    std::copy_n(stream->out.data() + stream->sent, n, into);
    stream->sent += n;
    if (n > 0) stream->progress = Clock::now();
    if (stream->sent == stream->out.size()) {
      stream->out.clear();
      stream->sent = 0;
      s.refresh_waiting();
      if (stream->out_ended) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }
};

void Session::opened(const std::shared_ptr<Stream>& stream) {
  streams_[stream->id] = stream;
  refresh_waiting();
}

// True when no stream has work for the server, which includes a connection without streams. One
// stream whose handler is busy, or whose event stream has sent everything and waits for the next
// event, makes it false.
bool Session::waits_on_client() const {
  const auto now = Clock::now();
  for (const auto& [id, stream] : streams_) {
    const bool on_client = !stream->head_done || stream->refused || stream->oversized ||
                           (stream->body && stream->body->waiting() && !stream->body->keeps_pace(now)) ||
                           (stream->answered && stream->out.size() > stream->sent);
    if (!on_client) return false;
  }
  return true;
}

void Session::refuse_oversized(Stream& stream) {
  GatewayResponse response = empty_response(http::status::request_header_fields_too_large);
  answer(stream, response);
  wake_writer();
}

void Session::closed(std::int32_t id) {
  auto stream = find(id);
  if (!stream) return;
  stream->closed = true;
  if (stream->events) stream->events->stop();
  if (stream->body) {
    if (!stream->body->ended()) stream->body->fail("the client closed the stream");
    if (const std::size_t unread = stream->body->unread(); unread > 0) {
      // The stream is gone, so only the connection's window is credited. Unread bytes left out
      // here would shrink it for good: 1 MiB lost per reset would use up all 16 MiB after sixteen
      // resets.
      nghttp2_session_consume_connection(session_, unread);
      stream->body->drop();
    }
  }
  streams_.erase(id);
  // Idle time also counts from the end of the last stream, so a long reply during which the client
  // sent nothing is not followed by an immediate close.
  if (streams_.empty()) last_read_ = Clock::now();
  refresh_waiting();
  settle_if_done();
}

void Session::dispatch(const std::shared_ptr<Stream>& stream, bool body_ended) {
  if (finished_) return;
  // A reset frees the stream's place in nghttp2 while its handler still runs, so the library's
  // concurrency limit alone would not bound the handlers. REFUSED_STREAM tells the client that the
  // request was not processed and can be sent again.
  if (running_ >= limits_.max_streams) {
    stream->refused = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  GatewayRequest& request = stream->request;
  if (const auto verb = http::string_to_verb(stream->method); verb != http::verb::unknown) {
    request.head.method(verb);
  } else {
    request.head.method_string(to_beast(stream->method));
  }
  request.head.target(to_beast(stream->path));
  // Beast writes a version as major times ten plus minor, so 20 is HTTP/2.
  request.head.version(20);
  request.peer = peer_;
  if (!stream->authority.empty()) request.target_authority = stream->authority;
  std::optional<std::uint64_t> declared;
  if (const auto length = request.head.find(http::field::content_length); length != request.head.end()) {
    std::uint64_t n = 0;
    const std::string_view text = to_std(length->value());
    if (std::from_chars(text.data(), text.data() + text.size(), n).ec == std::errc()) declared = n;
  }
  request.waits = ties_.waits;
  stream->body = std::make_shared<StreamBody>(executor_, weak_from_this(), stream->id,
                                              router_->body_limit(request.head), declared, limits_.pace);
  // Without this, a request whose HEADERS frame ended the stream would leave its reader waiting
  // for DATA that never comes.
  if (body_ended) stream->body->end();
  request.body = stream->body;
  ++running_;
  asio::co_spawn(executor_, serve_stream(shared_from_this(), stream), [](std::exception_ptr error) {
    if (error) shell::detail::log_task_exception("gateway HTTP/2 stream", error);
  });
}

shell::Task<void> Session::serve_stream(std::shared_ptr<Session> /*alive*/, std::shared_ptr<Stream> stream) {
  const bool head_only = stream->request.head.method() == http::verb::head;
  // Streams of one connection are handled side by side, each on a strand of its own, as HTTP/1.1 connections are;
  // the session itself is touched only here, on the connection's strand.
  GatewayResponse response = co_await asio::co_spawn(asio::make_strand(handlers_),
                                                     router_->handle(std::move(stream->request)), asio::use_awaitable);
  // The client may have reset the stream, or the connection may have ended, while the handler ran.
  // The reply is then dropped, but its event source still has to be stopped.
  if (!stream->closed && !finished_) {
    if (head_only) response.message.body().clear();
    answer(*stream, response);
    if (!response.stream) end_if_room_wanted();
    wake_writer();
    if (response.stream) {
      const auto events = response.stream;
      if (shutting_) events->stop();  // a drain that came while the handler ran passed this stream by
      while (!stream->closed && !finished_) {
        // The stream may close during this wait, so its state is tested again before nghttp2 is
        // touched. The resume after each piece is needed because `read_reply` defers the stream
        // when it runs dry.
        std::optional<std::string> piece = co_await events->next();
        if (!piece || stream->closed || finished_) break;
        stream->out += *piece;
        nghttp2_session_resume_data(session_, stream->id);
        wake_writer();
      }
      events->stop();
      if (!stream->closed && !finished_) {
        stream->out_ended = true;
        nghttp2_session_resume_data(session_, stream->id);
        wake_writer();
      }
    }
  } else if (response.stream) {
    response.stream->stop();
  }
  // Lowered only once the event loop is over, so an open event stream counts as a running handler.
  // It must come before `settle_if_done`, which ends a session that is shutting down only at zero.
  --running_;
  refresh_waiting();
  settle_if_done();
}

void Session::answer(Stream& stream, GatewayResponse& response) {
  // These fields describe one HTTP/1.1 connection and HTTP/2 forbids them; a client may treat a
  // reply that carries one as malformed.
  static constexpr std::array<std::string_view, 5> kConnectionFields = {"connection", "keep-alive",
                                                                         "transfer-encoding", "upgrade",
                                                                         "proxy-connection"};
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(response.message.result_int()));
  for (const auto& field : response.message.base()) {
    std::string name(to_std(field.name_string()));
    name = util::ascii_lower(name);
    if (std::find(kConnectionFields.begin(), kConnectionFields.end(), name) != kConnectionFields.end()) continue;
    fields.emplace_back(std::move(name), std::string(to_std(field.value())));
  }
  // Pointers into `fields` are taken only once it is full: growing it could move short strings,
  // whose characters lie inside the string object. nghttp2 copies names and values on submission,
  // as no NO_COPY flag is set, so both vectors may go at return.
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                   name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  stream.answered = true;
  stream.progress = Clock::now();
  stream.events = response.stream;
  stream.out = std::move(response.message.body());
  stream.out_ended = !response.stream;
  refresh_waiting();
  // Without a data provider the HEADERS frame itself ends the stream. An event stream with no
  // bytes yet is not this case: its provider defers until the first piece.
  if (stream.out.empty() && stream.out_ended) {
    nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), nullptr);
    return;
  }
  nghttp2_data_provider provider{};
  provider.read_callback = &Callbacks::read_reply;
  nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), &provider);
}

void Session::end_if_room_wanted() {
  if (!ties_.end_for_room || shutting_ || finished_) return;
  for (const auto& [id, stream] : streams_) {
    if (stream->events) return;
  }
  if (ties_.end_for_room()) shut_down();
}

// Queues the GOAWAY and marks the session; the socket is not closed here. `feed` returns false
// from then on, which ends the read loop, and the writer sends what is queued, lingers and closes.
// A second call does nothing, so the log names the first cause.
void Session::cut_off(std::string_view why) {
  if (cut_) return;
  cut_ = true;
  CZ_WARN("gateway cut off an HTTP/2 client at {}: {}", peer_.address().to_string(), why);
  nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
  wake_writer();
}

// A sliding window: resets older than `reset_window` drop off the front and the rest are counted.
// With a limit of 100 in 10 s, the 101st reset within 10 s cuts the client off.
void Session::note_reset() {
  const auto now = Clock::now();
  resets_.push_back(now);
  while (!resets_.empty() && now - resets_.front() > limits_.reset_window) resets_.pop_front();
  if (resets_.size() > limits_.max_resets) cut_off("streams reset faster than they can be served");
}

void Session::shut_down() {
  if (session_ == nullptr) {
    shut_down_asked_ = true;  // before `run` started the session: done right after
    return;
  }
  if (shutting_ || finished_) return;
  shutting_ = true;
  // The last processed id tells the client which requests were taken up. Streams already open may
  // finish, except that event streams, which could go on without end, are stopped below.
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  for (const auto& [id, stream] : streams_) {
    if (stream->events) stream->events->stop();
  }
  wake_writer();
  settle_if_done();
}

// Called when a stream closes or a handler returns, so that `run` looks at its condition again.
// Both tests are needed: a stream can close while its handler still runs, and a handler can return
// while its reply is still being sent.
void Session::settle_if_done() {
  if (settled_) settled_->notify();
  if (shutting_ && !finished_ && streams_.empty() && running_ == 0) {
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    wake_writer();
  }
}

bool Session::start() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &Callbacks::begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Callbacks::begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::frame_received);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::data_chunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Callbacks::frame_sent);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::stream_closed);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  // With automatic updates off, a window reopens only through the consume calls, when a handler
  // takes bytes or nobody will. Otherwise a client could send faster than the handler reads, and
  // `pieces_` would grow without bound.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_max_send_header_block_length(option, 64 * 1024);
  // The library's own flood guards stay as a backstop behind this session's (which name the cause in the log).
  nghttp2_option_set_max_continuations(option, 2 * limits_.max_continuations);
  nghttp2_option_set_stream_reset_rate_limit(option, 4 * limits_.max_resets, 4 * limits_.max_resets);
  const int made = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) {
    session_ = nullptr;
    return false;
  }
  const std::array<nghttp2_settings_entry, 3> settings = {{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<std::uint32_t>(limits_.max_streams)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits_.max_header_list)},
  }};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  // Stream id 0 means the connection, whose window SETTINGS cannot change: it starts at 65535
  // bytes whatever the entry above says.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return true;
}

// Runs the callbacks for the bytes in `data` before it returns. A callback may cut the client off
// while the library still reports the bytes as used, hence `cut_` in the result. False ends the
// read loop; what was queued is left to the writer.
bool Session::feed(const std::uint8_t* data, std::size_t size) {
  const auto used = nghttp2_session_mem_recv(session_, data, size);
  if (used == NGHTTP2_ERR_FLOODED || used == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS) {
    cut_off(nghttp2_strerror(static_cast<int>(used)));
  } else if (used < 0) {
    CZ_DEBUG("gateway HTTP/2 connection from {} ends: {}", peer_.address().to_string(),
             nghttp2_strerror(static_cast<int>(used)));
    nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
  }
  wake_writer();
  return used >= 0 && !cut_;
}

// The only coroutine that writes to the socket. It drains nghttp2 into `out`, writes, and drains
// again before it looks at `finished_`, so frames queued just before the end still go out. It also
// stops on a write or library error, and when nghttp2 wants neither to read nor to write, as after
// a GOAWAY with no stream left.
shell::Task<void> Session::writer(std::shared_ptr<Session> /*alive*/) {
  std::string out;
  for (;;) {
    out.clear();
    bool broken = false;
    while (out.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        broken = true;
        break;
      }
      if (n == 0) break;
      // Copied at once, since the pointer is valid only until the next `nghttp2_session_mem_send`;
      // small frames thus share one write.
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out.empty()) {
      error_code ec;
      writing_since_ = Clock::now();
      co_await io_.write_all(asio::buffer(out), ec);
      writing_since_.reset();
      if (ec) break;
      continue;
    }
    if (broken || finished_) break;
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
    co_await writer_signal_->wait();
  }
  writer_done_ = true;
  if (cut_) {
    co_await linger();
  }
  io_.close();
  settled_->notify();
}

shell::Task<void> Session::linger() {
  io_.shutdown_send();
  // The timer bounds a client that stays silent, the byte count one that sends quickly. The
  // callback holds `self` because cancelling only queues its call, which may come after this
  // coroutine has ended.
  asio::steady_timer limit(executor_, kCutLinger);
  limit.async_wait([this, self = shared_from_this()](const error_code& ec) {
    if (!ec) io_.close();
  });
  std::array<char, 16 * 1024> sink{};
  std::size_t total = 0;
  while (total < kCutLingerBytes) {
    error_code ec;
    total += co_await io_.read_some(asio::buffer(sink), ec);
    if (ec) break;
  }
  limit.cancel();
}

void Session::sweep() {
  const auto now = Clock::now();
  // Tested first: while a write is stuck, a queued GOAWAY or reset could not leave either, so the
  // connection is closed outright.
  if (writing_since_ && now - *writing_since_ > limits_.idle_limit) {
    io_.close();  // a client that takes nothing
    return;
  }
  if (streams_.empty() && running_ == 0 && now - last_read_ > limits_.idle_limit && !shutting_) {
    shutting_ = true;
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    wake_writer();
    return;
  }
  for (const auto& [id, stream] : streams_) {
    if (!stream->head_done && now - stream->opened_at > limits_.pace.header_deadline) {
      // No other frame may come between a header block's frames: the whole connection waits on this one.
      cut_off("a header block that did not end in time");
      return;
    }
    // Only this stream is reset; the connection goes on. The body fails first, so its waiting
    // handler learns this reason, and since `fail` keeps the first one, the later call from
    // `closed` does not replace it.
    if (stream->body && stream->body->overdue(now)) {
      stream->body->fail(std::string(BODY_TOO_SLOW));
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      wake_writer();
      continue;
    }
    // Here the pace does not matter, only whether bytes moved within `idle_limit`. A stream whose
    // handler is still computing, with no read waiting, is not timed.
    const bool waits_on_client = (stream->body && stream->body->waiting()) ||
                                 (stream->answered && stream->out.size() > stream->sent);
    if (waits_on_client && now - stream->progress > limits_.idle_limit) {
      if (stream->body) stream->body->fail("timed out");
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      wake_writer();
    }
  }
  refresh_waiting();
}

shell::Task<void> Session::sweeper(std::shared_ptr<Session> /*alive*/) {
  // Looks four times within the shortest limit, but at intervals kept between 10 ms and 1 s: a
  // shortest limit of 2 s gives 500 ms, one of 30 s gives 1 s.
  const auto shortest = std::min({limits_.idle_limit, limits_.pace.header_deadline, limits_.pace.body_grace});
  const auto every = std::clamp<Clock::duration>(shortest / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
  asio::steady_timer timer(executor_);
  while (!writer_done_) {
    timer.expires_after(every);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (writer_done_ || finished_) break;
    sweep();
  }
}

shell::Task<void> Session::run(std::string received) {
  // The signals need the executor and so are made only here, ahead of `start`, the writer and the
  // sweeper, which rely on them or on the executor.
  executor_ = co_await asio::this_coro::executor;
  writer_signal_.emplace(executor_);
  settled_.emplace(executor_);
  if (!start()) {
    CZ_WARN("gateway could not start an HTTP/2 session");
    io_.close();
    co_return;
  }
  auto self = shared_from_this();
  refresh_waiting();
  if (shut_down_asked_) shut_down();
  auto log_failure = [](std::exception_ptr error) {
    if (error) shell::detail::log_task_exception("gateway HTTP/2 connection", error);
  };
  asio::co_spawn(executor_, writer(self), log_failure);
  asio::co_spawn(executor_, sweeper(self), log_failure);

  // Bytes already read from the connection go in first, as nghttp2 expects the client preface at
  // the start of its input.
  bool reading = received.empty() || feed(reinterpret_cast<const std::uint8_t*>(received.data()), received.size());
  std::array<std::uint8_t, 16 * 1024> buffer{};
  while (reading && !writer_done_) {
    error_code ec;
    const std::size_t n = co_await io_.read_some(asio::buffer(buffer), ec);
    if (ec) break;
    last_read_ = Clock::now();
    reading = feed(buffer.data(), n);
  }
  // Whatever the session still has to say (a GOAWAY) goes out before the writer closes the socket.
  finished_ = true;
  wake_writer();
  // Handlers are told to finish, not dropped: event sources stop and waiting bodies fail, so that
  // each `serve_stream` can reach the point where it lowers `running_`. Otherwise the wait below
  // could go on without end.
  for (const auto& [id, stream] : streams_) {
    if (stream->events) stream->events->stop();
    if (stream->body) stream->body->fail("the connection closed");
  }
  while (!writer_done_ || running_ > 0) co_await settled_->wait();
}

}  // namespace http2_detail

// True also for a mere beginning of the preface, so the caller can read on before it decides:
// "PRI" and no bytes at all pass, while "POST" fails at its second byte.
bool may_be_http2_preface(std::string_view received) {
  const std::size_t n = std::min(received.size(), HTTP2_PREFACE.size());
  return received.substr(0, n) == HTTP2_PREFACE.substr(0, n);
}

std::shared_ptr<Http2Session> make_http2_session(ByteStream& io, std::shared_ptr<const ServedRouter> router,
                                                 boost::asio::ip::tcp::endpoint peer, Http2Limits limits,
                                                 boost::asio::any_io_executor handlers, Http2Ties ties,
                                                 std::function<void(bool)> waiting) {
  return std::make_shared<http2_detail::Session>(io, std::move(router), std::move(peer), limits, std::move(handlers),
                                                 std::move(ties), std::move(waiting));
}

namespace http2_detail {
int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                unsigned int in_length, void*) {
  unsigned char* chosen = nullptr;
  unsigned char chosen_length = 0;
  // A negative result means the client offered neither "h2" nor "http/1.1"; NOACK lets the
  // handshake go on with no protocol chosen.
  if (nghttp2_select_next_protocol(&chosen, &chosen_length, in, in_length) < 0) return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  *out_length = chosen_length;
  return SSL_TLSEXT_ERR_OK;
}
}  // namespace http2_detail

void offer_http2_alpn(void* ssl_ctx) {
  SSL_CTX_set_alpn_select_cb(static_cast<SSL_CTX*>(ssl_ctx), &http2_detail::select_alpn, nullptr);
}

bool negotiated_http2(void* ssl) {
  const unsigned char* chosen = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(ssl), &chosen, &length);
  // Without an ALPN result the length is 0, and the test stops before it reads `chosen`.
  return length == 2 && chosen[0] == 'h' && chosen[1] == '2';
}

}  // namespace corvane::gateway
