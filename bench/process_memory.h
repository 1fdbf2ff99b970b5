// This process's resident memory as the kernel reports it, for the benchmarks that measure memory.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace corvane::bench {

// A "VmRSS" (resident now) or "VmHWM" (its high-water mark) line of /proc/self/status, in KiB; 0 when absent.
inline std::uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::stoull(line.substr(n + 1));
  }
  return 0;
}

// The same figure in MiB.
inline double status_mib(const char* key) { return static_cast<double>(status_kib(key)) / 1024.0; }

// Resets VmHWM to the current resident set (Linux's clear_refs "5"); false where the kernel does not allow it.
inline bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace corvane::bench
