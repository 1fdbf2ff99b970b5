// A small pool of reusable sample buffers, one per recording state (16 buffers of 16,000 samples). `acquire`
// hands out a buffer of `buffer_size` zeroed samples, reusing a returned one when there is one; `release` keeps a
// buffer for reuse while fewer than `max_buffers` wait; `clear` drops every waiting buffer (recording clean-up).
// Shared between threads: every operation takes the pool's mutex briefly.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace corvane::audio::capture {

class AudioBufferPool {
 public:
  static std::shared_ptr<AudioBufferPool> create(std::size_t max_buffers, std::size_t buffer_size);
  AudioBufferPool(std::size_t max_buffers, std::size_t buffer_size);

  std::vector<float> acquire();
  void release(std::vector<float> buffer);
  void clear();

  std::size_t max_buffers() const { return max_buffers_; }
  std::size_t buffer_size() const { return buffer_size_; }
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::vector<float>> buffers_;
  std::size_t max_buffers_;
  std::size_t buffer_size_;
};

}  // namespace corvane::audio::capture
