// Taking values from a queue whose senders never wake the receiver (a wake is a system call, too dear for a
// real-time sender): the receiver looks at the queue, and pauses between looks while it is open and empty.
//
// polled_receive gives the next value in send order, or none once the queue is closed and every value sent before
// the close was taken. The closed state is read before each look, so a value that lands just after an empty look
// is found at the next one instead of being taken for the end. `pause` returns after a bounded time, and at once
// when the queue has been closed.
//
// `queue` needs `bool closed()` and `std::optional<T> try_receive()` (shell::Channel has both), each safe against
// concurrent senders; one receiver.
#pragma once

#include <optional>

namespace corvane::diarization::live_precompute {

template <class Queue, class Pause>
auto polled_receive(Queue& queue, Pause&& pause) -> decltype(queue.try_receive()) {
  for (;;) {
    const bool was_closed = queue.closed();
    if (auto value = queue.try_receive()) return value;
    if (was_closed) return std::nullopt;
    pause();
  }
}

}  // namespace corvane::diarization::live_precompute
