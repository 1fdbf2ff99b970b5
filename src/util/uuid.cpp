#include "util/uuid.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <random>

namespace corvane::util {
namespace {

// Random bytes drawn from the secure source a block at a time: one RAND_bytes call (which checks the process id
// on every call) serves 256 identifiers, so writing thousands of rows does not pay a system call per row.
constexpr std::size_t kBlock = 4096;

// Bumped in a forked child, so no child hands out bytes its parent drew (or will draw) as well.
std::atomic<unsigned> fork_generation{0};

void register_fork_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
  });
}

struct RandomBlock {
  std::array<unsigned char, kBlock> bytes{};
  std::size_t used = kBlock;
  unsigned generation = 0;

  void take(unsigned char* out, std::size_t count) {
    const unsigned now = fork_generation.load(std::memory_order_relaxed);
    if (generation != now || used + count > bytes.size()) refill(now);
    for (std::size_t i = 0; i < count; ++i) {
      out[i] = bytes[used + i];
      bytes[used + i] = 0;  // a byte is handed out once
    }
    used += count;
  }

  void refill(unsigned now) {
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
      std::random_device rd;
      for (auto& x : bytes) x = static_cast<unsigned char>(rd());
    }
    used = 0;
    generation = now;
  }
};

}  // namespace

std::string random_uuid_v4() {
  register_fork_handler();
  thread_local RandomBlock block;
  unsigned char b[16];
  block.take(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < sizeof b; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace corvane::util
