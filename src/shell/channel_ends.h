// Sending and receiving ends of a runtime `Channel` (runtime.h), for pipelines whose consumer must learn when
// every producer is gone. `make_channel<T>()` gives one `Sender` and one `Receiver` of an unbounded channel,
// `make_channel<T>(capacity)` of a bounded one, into which sends that do not fit are refused at once:
//   - a `Sender` is copyable; copies share one registration, and when the last copy is dropped the channel
//     closes, so the receiver drains what is left and then sees the end;
//   - the `Receiver` is move-only; dropping it discards the waiting values and closes the channel, so later
//     sends fail (a producer learns that its consumer is gone).
// `depth()` on either end is the number of values waiting. All operations are thread-safe; `send` and `try_send`
// take the channel's mutex briefly and never block on the consumer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "shell/runtime.h"

namespace corvane::shell {

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<Channel<T>> channel) : link_(std::make_shared<Link>(std::move(channel))) {}

  // False when the channel is closed (the receiver is gone) or full; the value is dropped.
  bool send(T value) const { return link_ && link_->channel->send(std::move(value)); }
  // As send, telling a full channel from a closed one (an empty handle counts as closed).
  TrySend try_send(T value) const { return link_ ? link_->channel->try_send(std::move(value)) : TrySend::Closed; }
  std::size_t depth() const { return link_ ? link_->channel->depth() : 0; }
  bool closed() const { return !link_ || link_->channel->closed(); }
  explicit operator bool() const { return link_ != nullptr; }
  // Drops this handle (the channel closes when it was the last one).
  void reset() { link_.reset(); }

 private:
  struct Link {
    explicit Link(std::shared_ptr<Channel<T>> c) : channel(std::move(c)) {}
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link() { channel->close(); }
    std::shared_ptr<Channel<T>> channel;
  };
  std::shared_ptr<Link> link_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next value; none once every sender is gone and the channel is drained.
  Task<std::optional<T>> receive() { return channel_->receive(); }
  // As Channel::receive_unless and Channel::interrupt_receivers.
  Task<std::optional<T>> receive_unless(const std::atomic<bool>* interrupted) {
    return channel_->receive_unless(interrupted);
  }
  void interrupt_receivers() { channel_->interrupt_receivers(); }
  std::optional<T> try_receive() { return channel_->try_receive(); }
  std::optional<T> blocking_receive(std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) {
    return channel_->blocking_receive(timeout);
  }
  std::size_t depth() const { return channel_ ? channel_->depth() : 0; }
  bool closed() const { return !channel_ || channel_->closed(); }
  explicit operator bool() const { return channel_ != nullptr; }

 private:
  void release() {
    if (channel_) std::exchange(channel_, nullptr)->discard();
  }
  std::shared_ptr<Channel<T>> channel_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::optional<std::size_t> capacity = std::nullopt) {
  auto channel = std::make_shared<Channel<T>>(capacity);
  return {Sender<T>(channel), Receiver<T>(channel)};
}

}  // namespace corvane::shell
