#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "audio/recording/truth_feed.h"
#include "audio/recording/truth_files.h"
#include "audio/recording/truth_render.h"
#include "util/process.h"
#include "util/testing/temp_dir.h"

namespace corvane::audio::recording {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sample i of the ramp, exactly representable after the 16-bit conversion.
float ramp(std::uint64_t i) { return static_cast<float>(static_cast<int>(i % 20000) - 10000) / 32767.0f; }

// Run as a separate process by the crash test: pushes the ramp at real-time pace and reports each push.
TEST(CrashChild, TruthRamp) {
  const char* dir = std::getenv("CZ_CRASH_TRUTH_DIR");
  if (dir == nullptr) GTEST_SKIP() << "only run by the crash test";
  TruthFeed feed;
  const auto token = feed.claim(capture::Track::Mic);
  ASSERT_TRUE(feed.attach(dir));
  feed.push(capture::Track::Mic, token, capture::AnchorEvent::sync(1'000'000'000, 0, 0), 0);
  std::uint64_t pushed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 2000; ++round) {
    std::vector<float> block(512);
    for (auto& x : block) x = ramp(pushed++);
    feed.push(capture::Track::Mic, token, std::move(block), 512);
    const std::string line = std::to_string(pushed) + "\n";
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
    std::this_thread::sleep_until(start + std::chrono::microseconds(pushed * 1'000'000 / 16'000));
  }
  std::this_thread::sleep_for(60s);
}

TEST(TruthCrash, AKilledWriterLeavesTheRampsStartAndAReadableJournal) {
  std::mt19937 random(std::random_device{}());
  for (int kill_round = 0; kill_round < 2; ++kill_round) {
    util::testing::TempDir tmp("cz-truth-crash");
    tmp.env().set("CZ_CRASH_TRUTH_DIR", tmp.path().string());
    auto child = util::ChildGuard::spawn({"/proc/self/exe", "--gtest_filter=CrashChild.TruthRamp"},
                                         {.pipe_stdout = true, .inherit_stderr = false});
    tmp.env().unset("CZ_CRASH_TRUTH_DIR");
    ASSERT_TRUE(child) << child.error();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600 + random() % 900);
    std::string out;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{child->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(child->stdout_fd(), buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    child->kill();
    const auto last_nl = out.rfind('\n', out.size() - 1);
    ASSERT_NE(last_nl, std::string::npos);
    const auto prev = out.rfind('\n', last_nl - 1);
    const std::uint64_t reported = std::stoull(out.substr(prev == std::string::npos ? 0 : prev + 1));

    auto wav = util::testing::read_file(tmp / "audio_truth_mic.wav");
    ASSERT_GE(wav.size(), WAV_HEADER_BYTES);
    std::uint32_t riff;
    std::memcpy(&riff, &wav[4], 4);
    EXPECT_EQ(riff, 0xFFFFFFFFu);  // never closed
    const std::uint64_t samples = (wav.size() - WAV_HEADER_BYTES) / 2;
    EXPECT_LE(samples, reported + 512);
    EXPECT_GE(samples + 16'000, reported);
    for (std::uint64_t i = 0; i < samples; ++i) {
      std::int16_t v;
      std::memcpy(&v, &wav[WAV_HEADER_BYTES + 2 * i], 2);
      ASSERT_EQ(v, to_pcm16(ramp(i))) << i;
    }
    auto journal = util::testing::read_file(tmp / "audio_truth_mic.anchors");
    auto parsed = parse_journal(std::span(reinterpret_cast<const std::uint8_t*>(journal.data()), journal.size()));
    ASSERT_TRUE(parsed) << parsed.error();
    auto inputs = truth_inputs(tmp.path());
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_TRUE(inputs[0].anchored);
    auto rendered = render_truth_audio(tmp.path());
    ASSERT_TRUE(rendered) << rendered.error();
    EXPECT_EQ(rendered->status, "success") << rendered->message;
  }
}

}  // namespace
}  // namespace corvane::audio::recording
