// A scratch file of 32-bit float samples (host order) that stands in for an in-memory sample buffer when a long
// file is decoded and converted: the samples live on disk and the caller reads them back a block at a time, so
// memory stays at one block whatever the length.
//
// The file is created unnamed (O_TMPFILE) in the given folder, owner-only: it has no name to leak or to be left
// behind by a kill, and it is gone when the object is dropped. The folder must be on a file system that supports
// unnamed files (the application data folder's ext4, btrfs, xfs or tmpfs do); otherwise `create` fails.
//
// Writes past the end extend the file with zeros, as a vector's resize does. `drop_front` only moves the logical
// start. Errors are texts naming the failed system call. One owner at a time; reads may come from any thread once
// writing has ended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "util/result.h"

namespace corvane::audio::decoder {

class SampleFile {
 public:
  // "Failed to create sample file in <dir>: <os error>".
  static util::Result<SampleFile> create(const std::filesystem::path& dir);

  SampleFile(SampleFile&& other) noexcept;
  SampleFile& operator=(SampleFile&& other) noexcept;
  SampleFile(const SampleFile&) = delete;
  SampleFile& operator=(const SampleFile&) = delete;
  ~SampleFile();

  std::uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  util::Status append(std::span<const float> samples) { return write_at(size_, samples); }
  // Writes `samples` at logical index `at`; a gap between the end and `at` reads as zeros.
  util::Status write_at(std::uint64_t at, std::span<const float> samples);
  // Cuts the file to `count` samples or extends it with zeros.
  util::Status resize(std::uint64_t count);
  // Forgets the first `count` samples (all of them when there are fewer).
  void drop_front(std::uint64_t count);
  // Fills `out` from logical index `at`; the range must lie within size().
  util::Status read(std::uint64_t at, std::span<float> out) const;

 private:
  explicit SampleFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint64_t base_ = 0;  // logical start, in samples
  std::uint64_t size_ = 0;  // logical length, in samples
};

}  // namespace corvane::audio::decoder
