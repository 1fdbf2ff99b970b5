// The Linux probe against real PulseAudio daemons: the test services' daemon with recorders started by parecord
// and by this process, and a private daemon that the test stops to play a stuck server.
#include "detection/pulse_detector.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "audio/devices/pulse_connection.h"
#include "audio/testing/pulse_test_daemon.h"
#include "audio/tests/pulse_daemon_fixture.h"
#include "detection_test_support.h"
#include "util/process.h"
#include "util/testing/temp_dir.h"

namespace corvane::detection {
namespace {

using namespace std::chrono_literals;
using audio::testing::test_pulse_available;
using audio::devices::pulse::Connection;
using testing::eventually;

std::optional<util::ChildGuard> parecord(const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"/usr/bin/parecord"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("/dev/null");
  auto child = util::ChildGuard::spawn(argv, {.inherit_stderr = false});
  if (!child) return std::nullopt;
  return std::move(*child);
}

std::size_t recording_streams() {
  return audio::testing::PrivatePulseDaemon::count_lines(
      audio::testing::pactl({"list", "short", "source-outputs"}).value_or(""));
}

// A recording stream of this process on "virtmic", from a client of the given name.
class OwnRecorder {
 public:
  OwnRecorder(const char* client_name, pa_sample_spec spec, pa_stream_flags_t flags) {
    auto connection = Connection::connect(client_name);
    if (!connection) return;
    connection_ = *connection;
    Connection::Lock lock(*connection_);
    stream_ = pa_stream_new(connection_->context(), "capture", &spec, nullptr);
    pa_stream_set_state_callback(
        stream_, [](pa_stream*, void* c) { static_cast<Connection*>(c)->signal(); }, connection_.get());
    if (pa_stream_connect_record(stream_, "virtmic", nullptr, flags) < 0) return;
    for (;;) {
      auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return;
      connection_->wait();
    }
    ready_ = true;
  }
  ~OwnRecorder() {
    if (!stream_) return;
    Connection::Lock lock(*connection_);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
  bool ready() const { return ready_; }

 private:
  std::shared_ptr<Connection> connection_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
};

class PulseDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_pulse_available()) GTEST_SKIP() << "no test PulseAudio daemon";
    auto made = PulseDetector::create();
    ASSERT_TRUE(made) << made.error();
    detector = *made;
  }
  // The probe's answer as JSON, reduced to the applications named `name`: other tests may record from the same
  // daemon at the same time.
  std::string probe(const std::string& name, const std::vector<std::string>& patterns = {}) {
    auto apps = detector->detect_mic_usage_blocking(patterns);
    if (!apps) return apps.error();
    std::erase_if(*apps, [&](const DetectedApp& app) { return app.name != name; });
    return util::to_compact(to_json(*apps));
  }
  // probe() once it equals `expected` (or the last answer after 10 seconds).
  std::string settled(const std::string& name, const std::string& expected) {
    std::string last;
    eventually([&] {
      last = probe(name);
      return last == expected;
    });
    return last;
  }

  std::shared_ptr<PulseDetector> detector;
};

constexpr const char* kMeet = R"([{"bundle_id":"org.example.Meet","name":"Meet","icon_path":null}])";
const std::vector<std::string> kMeetRecorder = {"-d", "virtmic", "--client-name=Meet",
                                                "--property=application.id=org.example.Meet"};

TEST_F(PulseDetectorTest, ARecorderOfTheMicrophoneIsOneApplicationUntilItEnds) {
  EXPECT_EQ(detector->platform_name(), "Linux (PulseAudio)");
  EXPECT_EQ(probe("Meet"), "[]");
  auto first = parecord(kMeetRecorder);
  ASSERT_TRUE(first);
  EXPECT_EQ(settled("Meet", kMeet), kMeet);

  // A second stream of the same application is still one application.
  const auto streams = recording_streams();
  auto second = parecord(kMeetRecorder);
  ASSERT_TRUE(second);
  ASSERT_TRUE(eventually([&] { return recording_streams() > streams; }));
  EXPECT_EQ(probe("Meet"), kMeet);

  // An ignore pattern matching its name drops it.
  EXPECT_EQ(probe("Meet", {"  meet "}), "[]");

  first->kill();
  second->kill();
  EXPECT_EQ(settled("Meet", "[]"), "[]");
}

TEST_F(PulseDetectorTest, MonitorCorkedAndLevelMeterStreamsAreNoMicrophoneUse) {
  const auto before = recording_streams();
  auto monitor = parecord({"-d", "rec_sink.monitor", "--client-name=Huddle"});
  ASSERT_TRUE(monitor);
  OwnRecorder corked("Huddle", {PA_SAMPLE_S16LE, 48000, 2}, PA_STREAM_START_CORKED);
  // A level meter as mixers make it: peak detection at a low rate.
  OwnRecorder meter("Huddle", {PA_SAMPLE_FLOAT32LE, 25, 1},
                    static_cast<pa_stream_flags_t>(PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY));
  ASSERT_TRUE(corked.ready());
  ASSERT_TRUE(meter.ready());
  ASSERT_TRUE(eventually([&] { return recording_streams() >= before + 3; }));
  EXPECT_EQ(probe("Huddle"), "[]");

  // The same client recording the microphone plainly is reported (by its binary: it names no application id).
  OwnRecorder plain("Huddle", {PA_SAMPLE_S16LE, 48000, 2}, PA_STREAM_NOFLAGS);
  ASSERT_TRUE(plain.ready());
  constexpr const char* kPlain = R"([{"bundle_id":"detection_tests","name":"Huddle","icon_path":null}])";
  EXPECT_EQ(settled("Huddle", kPlain), kPlain);
}

TEST(PulseDetectorServer, NoServerFailsTheCreation) {
  util::testing::ScopedEnv env;
  env.set("PULSE_SERVER", "unix:/nonexistent/corvane-test/native");
  auto made = PulseDetector::create();
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with("Failed to create PulseAudio detector: Failed to connect to PulseAudio: "))
      << made.error();
}

TEST(PulseDetectorServer, AStoppedServerFailsTheProbeAtTheBoundAndALostOneIsReconnected) {
  if (!test_pulse_available()) GTEST_SKIP() << "no test PulseAudio daemon";
  std::shared_ptr<PulseDetector> detector;
  {
    audio::testing::PrivatePulseDaemon daemon({"module-null-sink sink_name=private_sink"});
    if (!daemon.ready()) GTEST_SKIP() << "no private PulseAudio daemon";
    PulseDetectorOptions options;
    options.server_bound = 300ms;
    auto made = PulseDetector::create(options);
    ASSERT_TRUE(made) << made.error();
    detector = *made;
    ASSERT_TRUE(detector->detect_mic_usage_blocking({}));

    ASSERT_EQ(::kill(daemon.pid(), SIGSTOP), 0);
    auto stuck = detector->detect_mic_usage_blocking({});
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error(), "Failed to query PulseAudio recording streams");
    auto second = PulseDetector::create(options);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Failed to create PulseAudio detector: Failed to connect to PulseAudio: Timeout");
    ASSERT_EQ(::kill(daemon.pid(), SIGCONT), 0);
    // The connection outlived the stall.
    EXPECT_TRUE(eventually([&] { return detector->detect_mic_usage_blocking({}).has_value(); }));
  }
  // The private daemon has gone (and PULSE_SERVER names the test services' one again): a probe connects anew.
  EXPECT_TRUE(eventually([&] { return detector->detect_mic_usage_blocking({}).has_value(); }));
}

}  // namespace
}  // namespace corvane::detection
