/*
 * Recycles sample buffers through a mutex-guarded queue, handing out the one that has waited
 * longest first.
 */
#include "audio/capture/buffer_pool.h"

#include <algorithm>

namespace corvane::audio::capture {

std::shared_ptr<AudioBufferPool> AudioBufferPool::create(std::size_t max_buffers, std::size_t buffer_size) {
  return std::make_shared<AudioBufferPool>(max_buffers, buffer_size);
}

AudioBufferPool::AudioBufferPool(std::size_t max_buffers, std::size_t buffer_size)
    : max_buffers_(max_buffers), buffer_size_(buffer_size) {}

std::vector<float> AudioBufferPool::acquire() {
  std::vector<float> buffer;
  {
    std::lock_guard lock(mutex_);
    if (!buffers_.empty()) {
      buffer = std::move(buffers_.front());
      buffers_.pop_front();
    }
  }
  // Runs outside the lock and restores both size and content, so a buffer returned with 100
  // samples still comes out with buffer_size_ zeros.
  buffer.assign(buffer_size_, 0.0f);
  return buffer;
}

void AudioBufferPool::release(std::vector<float> buffer) {
  std::lock_guard lock(mutex_);
  // A buffer that finds the pool full is not kept; with max_buffers_ 0 nothing is ever reused.
  if (buffers_.size() < max_buffers_) buffers_.push_back(std::move(buffer));
}

void AudioBufferPool::clear() {
  std::lock_guard lock(mutex_);
  buffers_.clear();
}

std::size_t AudioBufferPool::waiting() const {
  std::lock_guard lock(mutex_);
  return buffers_.size();
}

}  // namespace corvane::audio::capture
