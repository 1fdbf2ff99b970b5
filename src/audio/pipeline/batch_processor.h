// A background batcher on the task runtime: records sent to it are collected by one task and turned into one
// summary per `batch_size` records, or into one summary of whatever has gathered once `timeout` has passed
// without a batch. Summaries are kept in a list that any thread may read. Sending never blocks (the queue is
// unbounded), so a real-time-adjacent producer such as the pipeline never waits for the batcher.
//
// Dropping the processor closes it: the task summarises what it still holds and ends. The task keeps its own
// share of the state, so it may finish after the processor is gone; when the runtime stops first, records not
// yet summarised are dropped (the summaries are diagnostics only).
//
//   BatchProcessor<Metric, Summary> batcher(runtime.executor(), 50, std::chrono::seconds(5), summarise);
//   batcher.send(metric);
//   auto summaries = batcher.summaries();
#pragma once

#include <utility>  // before Asio

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "shell/runtime.h"

namespace corvane::audio::pipeline {

template <class R, class S>
class BatchProcessor {
 public:
  using Summarize = std::function<S(const std::vector<R>&)>;
  using Clock = std::chrono::steady_clock;

  // Starts the batching task on `executor` (detached).
  BatchProcessor(boost::asio::any_io_executor executor, std::size_t batch_size, Clock::duration timeout,
                 Summarize summarize)
      : state_(std::make_shared<State>(std::move(executor), batch_size == 0 ? 1 : batch_size, timeout,
                                       std::move(summarize))) {
    auto state = state_;
    boost::asio::co_spawn(state_->strand, run(std::move(state)), boost::asio::detached);
  }
  BatchProcessor(const BatchProcessor&) = delete;
  BatchProcessor& operator=(const BatchProcessor&) = delete;
  ~BatchProcessor() { close(); }

  // Queues one record; false once the processor is closed (the record is dropped).
  bool send(R record) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return false;
      state_->queue.push_back(std::move(record));
    }
    State::wake(state_);
    return true;
  }

  // Stops taking records; the task summarises what it holds and ends. A second call does nothing.
  void close() {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return;
      state_->closed = true;
    }
    State::wake(state_);
  }

  std::vector<S> summaries() const {
    std::lock_guard lock(state_->summaries_mutex);
    return state_->summaries;
  }

 private:
  struct State {
    State(boost::asio::any_io_executor executor, std::size_t batch_size, Clock::duration timeout, Summarize summarize)
        : strand(boost::asio::make_strand(std::move(executor))),
          timer(strand),
          batch_size(batch_size),
          timeout(timeout),
          summarize(std::move(summarize)) {}

    // Ends the task's wait, if it waits: the cancel runs on the task's strand, after the wait has begun.
    static void wake(const std::shared_ptr<State>& self) {
      bool post = false;
      {
        std::lock_guard lock(self->mutex);
        post = std::exchange(self->waiting, false);
      }
      if (post) boost::asio::post(self->strand, [self] { self->timer.cancel(); });
    }

    void store(std::vector<R>& buffer) {
      S summary = summarize(buffer);
      buffer.clear();
      std::lock_guard lock(summaries_mutex);
      summaries.push_back(std::move(summary));
    }

    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::steady_timer timer;  // touched only on the strand
    const std::size_t batch_size;
    const Clock::duration timeout;
    Summarize summarize;

    std::mutex mutex;  // queue, closed, waiting
    std::deque<R> queue;
    bool closed = false;
    bool waiting = false;

    mutable std::mutex summaries_mutex;
    std::vector<S> summaries;
  };

  static shell::Task<void> run(std::shared_ptr<State> state) {
    std::vector<R> buffer;
    buffer.reserve(state->batch_size);
    auto last_flush = Clock::now();
    for (;;) {
      std::deque<R> arrived;
      bool closed = false;
      {
        std::lock_guard lock(state->mutex);
        arrived.swap(state->queue);
        closed = state->closed;
        state->waiting = !closed;
      }
      for (auto& record : arrived) {
        buffer.push_back(std::move(record));
        if (buffer.size() >= state->batch_size) {
          state->store(buffer);
          last_flush = Clock::now();
        }
      }
      if (closed) {
        if (!buffer.empty()) state->store(buffer);
        co_return;
      }
      // Whatever has gathered is summarised once `timeout` has passed without a batch.
      if (buffer.empty()) {
        state->timer.expires_after(std::chrono::hours(24));
      } else {
        state->timer.expires_at(last_flush + state->timeout);
      }
      boost::system::error_code ec;
      co_await state->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      {
        std::lock_guard lock(state->mutex);
        state->waiting = false;
      }
      if (!ec && !buffer.empty() && Clock::now() - last_flush >= state->timeout) {
        state->store(buffer);
        last_flush = Clock::now();
      }
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace corvane::audio::pipeline
