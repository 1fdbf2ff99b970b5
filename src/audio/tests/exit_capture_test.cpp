// The exit's stop of a capture still live, let go of past its limit: it runs on while main returns and static
// destruction runs, so whatever it reaches then must still exist.
#include "audio/session/stop/exit_capture.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "audio/recording/queue_gauges.h"
#include "audio/session/facade.h"
#include "audio/session/start/start_road.h"
#include "audio/tests/recording_road_support.h"
#include "audio/tests/session_test_support.h"
#include "util/testing/forked_child.h"
#include "util/testing/temp_dir.h"

namespace corvane::audio::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

__attribute__((init_priority(101))) util::testing::HoldAfterStaticDestruction hold_after_static_destruction;

// Opened when static destruction is at its end; trivially destroyed, so it is still there for the held streams.
std::atomic<bool> streams_released{false};

// A microphone whose stream, once closed, takes until `streams_released` to let go of the device (a sound server
// that does not answer a busy machine's stop).
class HeldStream final : public capture::HostStream {
 public:
  explicit HeldStream(std::unique_ptr<capture::HostStream> inner) : inner_(std::move(inner)) {}
  ~HeldStream() override {
    while (!streams_released.load()) std::this_thread::sleep_for(1ms);
  }
  util::Status play() override { return inner_->play(); }

 private:
  std::unique_ptr<capture::HostStream> inner_;
};

class HeldStopHost final : public testing::FakeHost {
 public:
  util::Result<std::unique_ptr<capture::HostStream>> build_input_stream(const capture::HostDevice& device,
                                                                        const capture::StreamConfig& config,
                                                                        capture::DataCallback data,
                                                                        capture::ErrorCallback error) override {
    auto built = FakeHost::build_input_stream(device, config, std::move(data), std::move(error));
    if (!built) return built;
    return std::unique_ptr<capture::HostStream>(std::make_unique<HeldStream>(std::move(*built)));
  }
};

// The child's whole life: a recording on the scripted host, the exit's capture stop let go of past its limit, the
// program's end as the entry makes it (the shell destroyed, then main's return), and the held stream let go while
// static destruction runs, so that the rest of the stop runs then.
[[noreturn]] void let_a_capture_stop_go_and_end_the_process() {
  // Freed memory reads as garbage, as a busy process's reuse of it would make it.
  ::mallopt(M_PERTURB, 0xa5);
  util::testing::TempDir home("cz-exit-capture", util::testing::TempDir::Home::Isolate);
  // The live transcription's backlog (chunks queued minus done), as the transcription side installs it.
  auto queued = std::make_shared<std::atomic<std::uint64_t>>(3);
  auto done = std::make_shared<std::atomic<std::uint64_t>>(1);
  recording::set_transcription_backlog_source([queued, done] { return queued->load() - done->load(); });
  auto host = std::make_shared<HeldStopHost>();
  testing::add_desk_devices(*host);
  auto shell = testing::session_shell(home.path() / "app", {start_recording_command()});
  install_start_services(testing::desk_start_services(host, home.path() / "recordings"));
  auto started = shell->invoke("start_recording", util::OrderedJson{{"micDeviceName", "Desk Mic"}, {"meetingName", "Plan"}});
  if (!started) std::_Exit(10);
  for (int step = 0; step < 50; ++step) {
    host->advance(20ms);
    std::this_thread::sleep_for(2ms);
  }
  if (stop_capture_at_exit(owner(), 100ms)) std::_Exit(11);  // the held stream must outlast the limit
  // What the savers held is on disk, raw, for the next launch, though the capture did not stop.
  bool raw = false;
  for (const auto& entry : fs::recursive_directory_iterator(home.path() / "recordings")) {
    raw = raw || entry.path().filename() == "audio_chunk_000.wav";
  }
  if (!raw) std::_Exit(12);
  shell.reset();
  hold_after_static_destruction.release_at_hold = &streams_released;
  hold_after_static_destruction.hold.store(true);
  std::exit(0);
}

TEST(ExitCapture, AStopLetGoOfPastItsLimitThatReturnsDuringStaticDestructionNeitherCrashesNorHangs) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) let_a_capture_stop_go_and_end_the_process();
  EXPECT_EQ(util::testing::end_of(child), 0);
}

}  // namespace
}  // namespace corvane::audio::session
