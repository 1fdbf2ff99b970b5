// How long a client may keep the listener waiting on one request: its head must arrive whole within
// `header_deadline` of its first byte (a TLS handshake within the same time of the connection), and its body at
// an average of at least `min_body_rate` bytes a second after a grace of `body_grace`, so a body of n bytes may
// spend `body_grace + n / min_body_rate` waiting for its bytes in all. Only the time spent waiting for the client
// counts, never the time a handler takes between its reads. A client slower than that is cut off (HTTP/1.1: the
// connection closed; HTTP/2: the stream reset), so that a trickle of bytes cannot hold a connection for ever.
//
// `BodyPace` keeps that account for one body. Concurrency: one body, one task.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace corvane::gateway {

inline constexpr std::chrono::seconds DEFAULT_HEADER_DEADLINE{20};
inline constexpr std::chrono::seconds DEFAULT_BODY_GRACE{20};
inline constexpr std::size_t DEFAULT_MIN_BODY_RATE = 500;  // bytes a second

// The failure a body read gives when its client was too slow.
inline constexpr std::string_view BODY_TOO_SLOW = "the request body came too slowly";

struct RequestPace {
  std::chrono::steady_clock::duration header_deadline = DEFAULT_HEADER_DEADLINE;
  std::chrono::steady_clock::duration body_grace = DEFAULT_BODY_GRACE;
  std::size_t min_body_rate = DEFAULT_MIN_BODY_RATE;  // 0: the grace alone bounds the waiting
};

class BodyPace {
 public:
  using Duration = std::chrono::steady_clock::duration;

  explicit BodyPace(const RequestPace& pace) : grace_(pace.body_grace), rate_(pace.min_body_rate) {}

  // The longest the next wait for bytes may last; zero or less when the body is already overdue.
  Duration allowance() const {
    Duration earned = grace_;
    if (rate_ > 0) {
      earned += std::chrono::duration_cast<Duration>(std::chrono::duration<double>(static_cast<double>(received_) /
                                                                                   static_cast<double>(rate_)));
    }
    return earned - waited_;
  }
  // One wait for bytes is over: it lasted `waited` and brought `bytes`.
  void record(Duration waited, std::size_t bytes) {
    waited_ += waited;
    received_ += bytes;
  }

 private:
  Duration grace_;
  std::size_t rate_;
  Duration waited_{0};
  std::size_t received_ = 0;
};

// Whether a body on its way keeps the pace of an upload, as the connection caps see it: each byte that arrives earns
// 1/PROGRESS_RATE s of standing, never more than PROGRESS_WINDOW ahead, and a body's start earns PROGRESS_START,
// so a body arriving faster than PROGRESS_RATE over the last seconds keeps its standing between its pieces, while
// a trickle, which the pace above still allows, loses it at once, and so does a body that stops coming. A body
// that keeps its pace is making progress, not waiting on its client, and is not closed to make room.
//
// Concurrency: one body, one task.
inline constexpr std::size_t PROGRESS_RATE = 64 * 1024;  // bytes a second
inline constexpr std::chrono::seconds PROGRESS_WINDOW{2};
inline constexpr std::chrono::milliseconds PROGRESS_START{500};

class BodyProgress {
 public:
  using Clock = std::chrono::steady_clock;

  void begin(Clock::time_point now) { until_ = now + PROGRESS_START; }
  void arrived(std::size_t bytes, Clock::time_point now) {
    const auto earned = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(PROGRESS_RATE)));
    until_ = std::min(std::max(until_, now) + earned, now + Clock::duration(PROGRESS_WINDOW));
  }
  // Until when the body keeps its standing if nothing more arrives.
  Clock::time_point until() const { return until_; }
  bool keeps_pace(Clock::time_point now) const { return until_ > now; }

 private:
  Clock::time_point until_{};
};

}  // namespace corvane::gateway
