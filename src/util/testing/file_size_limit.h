// Test support: makes every write of this process beyond a byte count into a regular file fail (EFBIG) while an
// object lives. Tests run as root, where permission bits do not stop writes, so this is how a folder or a store
// file that refuses new bytes is simulated. Header-only; meant for test binaries. Process-wide: tests using it
// must not run writers of their own concurrently.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace corvane::util::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(unsigned long bytes) {
    // Without the signal ignored, exceeding the limit would end the process instead of failing the write.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    old_soft_ = lim.rlim_cur;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = old_soft_;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlim_t old_soft_ = RLIM_INFINITY;
  void (*old_handler_)(int) = SIG_DFL;
};

}  // namespace corvane::util::testing
