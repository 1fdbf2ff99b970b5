// A file descriptor owned by one scope of the gateway: closed when the holder goes, -1 for none (a failed open).
// Header only: the holders open the descriptor themselves, with the flags their own use needs.
#pragma once

#include <unistd.h>

namespace corvane::gateway {

struct OwnedFd {
  int fd = -1;

  OwnedFd() = default;
  explicit OwnedFd(int owned) : fd(owned) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace corvane::gateway
