// The blocking channel that joins the batch run's worker threads: any number of senders and receivers, bounded
// (a send waits while the channel holds `capacity` items) or unbounded. Handles are counted: the channel closes
// for receivers when the last sender is released, and for senders when the last receiver is released.
//
// send answers false when no receiver is left, also when it was waiting for room (a blocked send returns as
// soon as the last receiver goes); recv answers nothing once the channel is closed and empty. Both may block.
//
// Thread-safe: every handle may be copied to, and used from, any thread; one handle is used by one thread at a
// time. Releasing a handle (release() or its destructor) never blocks for long.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane::diarize_core {

namespace channel_detail {

template <class T>
struct State {
  std::mutex mutex;
  std::condition_variable readable;  // an item arrived, or the last sender left
  std::condition_variable writable;  // room was made, or the last receiver left
  std::deque<T> items;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 0;
  std::size_t receivers = 0;
};

}  // namespace channel_detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // False when no receiver is left; the item is then dropped.
  bool send(T item) {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    state_->writable.wait(lock, [&] {
      return state_->receivers == 0 || state_->capacity == 0 || state_->items.size() < state_->capacity;
    });
    if (state_->receivers == 0) return false;
    state_->items.push_back(std::move(item));
    state_->readable.notify_one();
    return true;
  }

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->readable.notify_all();
    }
    state_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) { attach(); }
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& other) : state_(other.state_) { attach(); }
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
  }
  ~Receiver() { release(); }

  // The next item; nothing once every sender is gone and the channel is empty.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->readable.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    state_->writable.notify_one();
    return item;
  }

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->receivers == 0) {
        // Nobody will read what is queued: free it now rather than with the last sender.
        state_->items.clear();
        state_->writable.notify_all();
      }
    }
    state_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) { attach(); }
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

// A channel holding at most `capacity` items; 0 makes it unbounded.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<channel_detail::State<T>>();
  state->capacity = capacity;
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace corvane::diarize_core
