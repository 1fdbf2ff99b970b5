// A bounded lock-free ring for exactly one producer thread and one consumer thread. Both ends hold the same
// shared storage, so either end may outlive the other (a late audio callback, a detached reader) without touching
// freed memory. All memory is allocated when the ring is made; pushing and popping never allocate, lock or block.
// Positions are published with release stores and read with acquire loads, so whatever a push wrote is visible to
// the pop that sees its position.
//
//   auto [writer, reader] = make_spsc_ring<float>(1024);
//   writer.push(samples);            // producer thread: copies what fits, returns the count
//   reader.pop(buffer);              // consumer thread: copies what is there, returns the count
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>

namespace corvane::audio::capture {

namespace detail {

template <class T>
struct SpscStorage {
  explicit SpscStorage(std::size_t capacity) : slots(new T[capacity]()), capacity(capacity) {}
  std::unique_ptr<T[]> slots;
  std::size_t capacity;
  // Running counts of pushed and popped items; index = count % capacity. 64 bits never wrap in practice.
  alignas(64) std::atomic<std::uint64_t> written{0};
  alignas(64) std::atomic<std::uint64_t> read{0};
};

}  // namespace detail

template <class T>
class SpscWriter {
 public:
  SpscWriter() = default;
  explicit SpscWriter(std::shared_ptr<detail::SpscStorage<T>> storage) : storage_(std::move(storage)) {}

  std::size_t capacity() const { return storage_->capacity; }
  // Free slots as the producer sees them (the consumer may free more at any moment).
  std::size_t free_slots() const {
    auto w = storage_->written.load(std::memory_order_relaxed);
    auto r = storage_->read.load(std::memory_order_acquire);
    return storage_->capacity - static_cast<std::size_t>(w - r);
  }

  // Copies as many items of `items` as fit and publishes them at once; returns how many were copied.
  std::size_t push(std::span<const T> items) {
    std::size_t n = std::min(items.size(), free_slots());
    if (n == 0) return 0;
    auto w = storage_->written.load(std::memory_order_relaxed);
    std::size_t at = static_cast<std::size_t>(w % storage_->capacity);
    std::size_t first = std::min(n, storage_->capacity - at);
    std::copy_n(items.data(), first, storage_->slots.get() + at);
    std::copy_n(items.data() + first, n - first, storage_->slots.get());
    storage_->written.store(w + n, std::memory_order_release);
    return n;
  }

  bool push_one(const T& item) { return push(std::span<const T>(&item, 1)) == 1; }

 private:
  std::shared_ptr<detail::SpscStorage<T>> storage_;
};

template <class T>
class SpscReader {
 public:
  SpscReader() = default;
  explicit SpscReader(std::shared_ptr<detail::SpscStorage<T>> storage) : storage_(std::move(storage)) {}

  std::size_t capacity() const { return storage_->capacity; }
  std::size_t available() const {
    auto r = storage_->read.load(std::memory_order_relaxed);
    auto w = storage_->written.load(std::memory_order_acquire);
    return static_cast<std::size_t>(w - r);
  }

  // Copies up to out.size() items into `out` and frees their slots; returns how many were copied.
  std::size_t pop(std::span<T> out) {
    std::size_t n = std::min(out.size(), available());
    if (n == 0) return 0;
    auto r = storage_->read.load(std::memory_order_relaxed);
    std::size_t at = static_cast<std::size_t>(r % storage_->capacity);
    std::size_t first = std::min(n, storage_->capacity - at);
    std::copy_n(storage_->slots.get() + at, first, out.data());
    std::copy_n(storage_->slots.get(), n - first, out.data() + first);
    storage_->read.store(r + n, std::memory_order_release);
    return n;
  }

  std::optional<T> pop_one() {
    T item{};
    if (pop(std::span<T>(&item, 1)) == 0) return std::nullopt;
    return item;
  }

 private:
  std::shared_ptr<detail::SpscStorage<T>> storage_;
};

// A ring of `capacity` items (at least 1), value-initialised. Throws std::bad_alloc when memory runs out.
template <class T>
std::pair<SpscWriter<T>, SpscReader<T>> make_spsc_ring(std::size_t capacity) {
  auto storage = std::make_shared<detail::SpscStorage<T>>(std::max<std::size_t>(capacity, 1));
  return {SpscWriter<T>(storage), SpscReader<T>(storage)};
}

}  // namespace corvane::audio::capture
