// Opening a capture stream while a recording runs, without letting a hung device call hold the caller: the open
// runs on a detached "corvane-stream-open" thread, and the awaiting task gives up after the time-out
// (`STREAM_OPEN_TIMEOUT`, 5 s). A result that comes later is dropped on that thread (a late stream is torn down
// there) with the Info line "[TRACK] a timed-out stream open finished late; its stream is dropped".
//
// At most one open per slot is in flight: `MIC_OPEN_SLOT` for the microphone swap, `SYSTEM_OPEN_SLOT` for the
// system-audio reopen. A second open while the first still runs gets `Busy` at once, even when the first one's
// caller has already given up. The slot is freed as soon as the work has finished (before the hand-over), also
// when the work throws or its thread could not start.
//
// Errors (`StreamOpenError`): `TimedOut`; `Busy`; `Failed` with the work's own error, "the stream open thread
// ended without a result" (the work threw) or "could not start the stream open thread: {why}".
//
// Concurrency: the awaiting task waits on a timer of its own executor and never blocks it; the result crosses
// from the open thread under a short lock.
#pragma once

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "shell/runtime.h"
#include "util/log.h"
#include "util/result.h"
#include "util/thread_name.h"

namespace corvane::audio::capture {

inline constexpr std::chrono::seconds STREAM_OPEN_TIMEOUT{5};

// The two process-wide slots.
std::atomic<bool>& mic_open_slot();
std::atomic<bool>& system_open_slot();

struct StreamOpenError {
  enum class Kind { TimedOut, Busy, Failed };
  Kind kind = Kind::Failed;
  std::string message;  // Failed only

  static StreamOpenError failed(std::string message) { return {Kind::Failed, std::move(message)}; }
};

// "Failed to create mic stream: {}" / "Failed to create the system stream: {}" wrap the callers' creation errors.
inline constexpr std::string_view MIC_OPEN_PREFIX = "Failed to create mic stream: ";
inline constexpr std::string_view SYSTEM_OPEN_PREFIX = "Failed to create the system stream: ";

namespace detail {
void log_late_drop();

template <class T>
struct OpenHandOver {
  std::mutex mutex;
  std::optional<util::Result<T>> result;
  bool finished = false;   // the work ended (with or without a result)
  bool abandoned = false;  // the waiter gave up
  std::optional<boost::asio::steady_timer> timer;
};
}  // namespace detail

// Runs `work` on its own thread and waits for it for at most `timeout`. `work` must be safe to run on another
// thread; its result (a stream) may be destroyed on that thread.
template <class T>
shell::Task<std::expected<T, StreamOpenError>> open_bounded(std::atomic<bool>& slot, std::chrono::milliseconds timeout,
                                                            std::function<util::Result<T>()> work) {
  if (slot.exchange(true)) co_return std::unexpected(StreamOpenError{StreamOpenError::Kind::Busy, {}});
  auto executor = co_await boost::asio::this_coro::executor;
  auto hand_over = std::make_shared<detail::OpenHandOver<T>>();
  hand_over->timer.emplace(executor, timeout);
  auto body = [hand_over, executor, &slot, work = std::move(work)]() mutable {
    util::set_current_thread_name("corvane-stream-open");
    std::optional<util::Result<T>> result;
    try {
      result.emplace(work());
    } catch (...) {
    }
    work = nullptr;
    slot.store(false);
    std::optional<util::Result<T>> late;
    bool dropped = false;
    {
      std::lock_guard lock(hand_over->mutex);
      hand_over->finished = true;
      dropped = hand_over->abandoned;
      if (result) {
        if (dropped) {
          late.emplace(std::move(*result));
        } else {
          hand_over->result.emplace(std::move(*result));
        }
      }
    }
    if (dropped) {
      detail::log_late_drop();
      late.reset();  // a late stream is torn down here
      return;
    }
    boost::asio::post(executor, [hand_over] { hand_over->timer->cancel(); });
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    slot.store(false);
    co_return std::unexpected(StreamOpenError::failed(std::string("could not start the stream open thread: ") +
                                                      e.what()));
  }
  boost::system::error_code ec;
  co_await hand_over->timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  std::lock_guard lock(hand_over->mutex);
  if (hand_over->result) {
    auto result = std::move(*hand_over->result);
    hand_over->result.reset();
    if (!result) co_return std::unexpected(StreamOpenError::failed(std::move(result.error())));
    co_return std::move(*result);
  }
  if (hand_over->finished) {
    co_return std::unexpected(StreamOpenError::failed("the stream open thread ended without a result"));
  }
  hand_over->abandoned = true;
  co_return std::unexpected(StreamOpenError{StreamOpenError::Kind::TimedOut, {}});
}

}  // namespace corvane::audio::capture
