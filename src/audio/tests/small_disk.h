// Tests that need a full disk run a child test of their own binary in a private user and mount namespace, with a
// small tmpfs mounted for it; the child finds the mount in CZ_FULL_DISK_ROOT and prints its findings as one line
// "REPORT <json>".
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "util/json.h"
#include "util/process.h"

namespace corvane::audio::testing {

inline constexpr const char* kFullDiskRoot = "CZ_FULL_DISK_ROOT";

// Takes every free byte of the volume of `folder` with one file, `folder`/"filler", and answers its path; removing
// it gives the room back.
inline std::filesystem::path fill_volume(const std::filesystem::path& folder) {
  const std::filesystem::path filler = folder / "filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return filler;
  off_t taken = 0;
  for (off_t step = off_t{1} << 30; step >= 4096;) {
    if (::posix_fallocate(fd, taken, step) == 0) {
      taken += step;
    } else {
      step /= 2;
    }
  }
  ::close(fd);
  return filler;
}

// Runs the child test `filter` with a tmpfs of `size` as its recordings root in a private mount namespace; its
// report, or none (with the skip reason in `skipped`) when no such tmpfs can be mounted here.
inline std::optional<util::Json> run_on_small_disk(const std::string& filter, const std::string& size,
                                                   std::string& skipped) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("corvane-full-disk-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // Whether this machine lets a test mount a tmpfs in a namespace of its own at all.
  {
    auto probe = util::ChildGuard::spawn({"/usr/bin/unshare", "-r", "-m", "/bin/sh", "-c",
                                          "mount -t tmpfs -o size=1m tmpfs \"$1\"", "sh", root.string()},
                                         {.pipe_stdout = true, .pipe_stderr = true});
    auto probed =
        probe ? std::move(*probe).wait_with_output() : util::Result<util::ChildOutput>(util::fail("no unshare"));
    if (!probed || !probed->status.exited() || probed->status.code() != 0) {
      fs::remove_all(root);
      skipped = "no private tmpfs can be mounted here (user and mount namespaces)";
      return std::nullopt;
    }
  }
  auto child = util::ChildGuard::spawn(
      {"/usr/bin/unshare", "-r", "-m", "/bin/sh", "-c",
       "mount -t tmpfs -o size=\"$3\" tmpfs \"$1\" && CZ_FULL_DISK_ROOT=\"$1\" exec \"$2\" --gtest_filter=\"$4\"",
       "sh", root.string(), self, size, filter},
      {.pipe_stdout = true});
  EXPECT_TRUE(child) << child.error();
  if (!child) return util::Json();
  auto out = std::move(*child).wait_with_output();
  fs::remove_all(root);
  EXPECT_TRUE(out) << out.error();
  if (!out) return util::Json();
  const std::string text = out->stdout_data;
  const auto at = text.find("REPORT ");
  EXPECT_NE(at, std::string::npos) << text;
  if (at == std::string::npos) return util::Json();
  return util::Json::parse(text.substr(at + 7, text.find('\n', at) - at - 7));
}

}  // namespace corvane::audio::testing
