/*
 * Runs the microphone and system audio streams against a fake host and a fake recording session,
 * so no sound hardware is needed. A stream is created from a device description, opens on the
 * host, enters its resources in a registry and reports its counters to the session; the tests then
 * read the host, registry and session to see what happened. Some tests go through the manager,
 * which starts and stops the pair, and others create single streams directly. The failure cases
 * check both the returned error and what stays in the registry.
 */
#include "audio/capture/audio_stream.h"

#include <gtest/gtest.h>

#include "audio/testing/fake_host.h"
#include "audio/testing/fake_track_session.h"
#include "util/testing/log_capture.h"

namespace corvane::audio::capture {
namespace {

using testing::FakeDeviceSetup;
using testing::FakeHost;
using testing::FakeTrackSession;

std::shared_ptr<const devices::AudioDevice> device(std::string name, DeviceType type) {
  return std::make_shared<const devices::AudioDevice>(devices::AudioDevice{std::move(name), type, {}});
}

// One host, session and registry for each test, with a USB microphone and speakers already set as
// the defaults. The hooks made by manager() capture this rig's address, so the rig must stay where
// it is and outlive the manager; the tests declare it first, so it is destroyed last.
struct StreamsRig {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<FakeTrackSession> session = std::make_shared<FakeTrackSession>();
  ResourceRegistry registry;
  // Filled by both hooks in the order they run, with a prefix telling which hook it was, so one
  // comparison checks the names and the order.
  std::vector<std::string> recorded;

  StreamsRig() {
    host->add_device({.id = "mic", .name = "USB Mic", .config = {2, 48000, SampleFormat::I16, 480}});
    host->add_device({.id = "out", .name = "Speakers", .input = false, .output = true});
    host->set_default_input("mic");
    host->set_default_output("out");
  }
  std::unique_ptr<AudioStreamManager> manager() {
    StreamManagerHooks hooks;
    hooks.microphone_device = [this](auto d) { recorded.push_back("mic:" + d->name); };
    hooks.system_device = [this](auto d) { recorded.push_back("system:" + d->name); };
    return std::make_unique<AudioStreamManager>(host, session, registry, std::move(hooks));
  }
};

TEST(CaptureStreams, BothStreamsStartAttachAndLeaveNothingBehindWhenStopped) {
  StreamsRig rig;
  auto manager = rig.manager();
  ASSERT_TRUE(manager->start_streams(device("USB Mic", DeviceType::Input), device("Speakers", DeviceType::Output)));
  ASSERT_TRUE(manager->microphone_stream() && manager->system_stream());
  // The microphone hook must run before the system one, and each gets the device it was started
  // with.
  EXPECT_EQ(rig.recorded, (std::vector<std::string>{"mic:USB Mic", "system:Speakers"}));
  auto mic_shared = manager->microphone_stream()->capture()->track_shared();
  EXPECT_TRUE(mic_shared->started && mic_shared->attached);
  auto live = rig.registry.live();
  // Two streams give three entries: the microphone holds one, as the microphone-only start further
  // down shows, and the system stream holds the tap and its IoProc.
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live[0].kind, ResourceKind::InputStream);
  EXPECT_EQ(live[0].owner, "USB Mic");
  EXPECT_EQ(live[1].kind, ResourceKind::Tap);
  EXPECT_EQ(live[1].owner, "pulseaudio");
  EXPECT_EQ(live[2].kind, ResourceKind::IoProc);
  // The microphone runs at its own format (16-bit, two channels).
  auto config = rig.host->stream("mic")->config();
  EXPECT_EQ(config.channels, 2);
  EXPECT_EQ(config.format, SampleFormat::I16);

  // Both host streams are fetched before the stop, so their released state can still be read once
  // the manager has let go of them.
  auto mic_stream = rig.host->stream("mic");
  auto tap_stream = rig.host->stream("tap");
  manager->stop_streams();
  EXPECT_TRUE(rig.registry.live().empty());
  EXPECT_TRUE(mic_stream->released() && tap_stream->released());
  manager->stop_streams();  // a second stop only logs
}

TEST(CaptureStreams, TheMicrophoneCounterEntersTheGaugesOnceAtAttachAndTheTapItsDropsWhenItOpens) {
  StreamsRig rig;
  auto mic = AudioStream::create_in(rig.registry, rig.host, device("USB Mic", DeviceType::Input), rig.session,
                                    Track::Mic);
  ASSERT_TRUE(mic) << mic.error();
  EXPECT_TRUE(rig.session->counter_registrations().empty());  // not the recording's yet
  mic->attach();
  // The second attach must change nothing: one registration is expected below, since a counter
  // entered twice would be counted twice in the gauges.
  mic->attach();
  auto counters = rig.session->counter_registrations();
  ASSERT_EQ(counters.size(), 1u);
  EXPECT_EQ(counters[0].track, Track::Mic);
  EXPECT_EQ(counters[0].counter, mic->capture_counter());
  EXPECT_EQ(counters[0].rate, 48000u);
  EXPECT_EQ(counters[0].channels, 2u);

  auto tap = AudioStream::create_in(rig.registry, rig.host, device("Speakers", DeviceType::Output), rig.session,
                                    Track::System);
  ASSERT_TRUE(tap) << tap.error();
  // Read before the tap is attached: its dropped-sample counter and its rate cell are registered
  // during creation, while the microphone's counter waits for attach.
  auto taps = rig.session->tap_registrations();
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(taps[0].dropped, tap->capture()->dropped_samples());
  EXPECT_EQ(taps[0].rate, tap->capture()->sample_rate_cell());
  tap->attach();
  EXPECT_EQ(rig.session->counter_registrations().size(), 1u);  // the tap has no device counter
}

TEST(CaptureStreams, TheTapTellsTheRecordingOfTheOutputItFollows) {
  StreamsRig rig;
  // Added but not yet the default, so the tap starts on the speakers. The session is later told
  // the device's name, "Headphones", not its id "phones".
  rig.host->add_device({.id = "phones", .name = "Headphones", .input = false, .output = true});
  auto tap = AudioStream::create_in(rig.registry, rig.host, device("Speakers", DeviceType::Output), rig.session,
                                    Track::System);
  ASSERT_TRUE(tap) << tap.error();
  rig.host->set_default_output("out");  // no change
  EXPECT_TRUE(rig.session->followed_outputs().empty());
  rig.host->set_default_output("phones");
  EXPECT_EQ(rig.session->followed_outputs(), std::vector<std::string>{"Headphones"});
}

TEST(CaptureStreams, AFailingMicrophoneFailsAtOnceAndAFailingSystemStreamOnlyWarns) {
  // Shared by all three blocks, so the count of one in the second block also shows that the first
  // block logged no such warning.
  util::testing::LogCapture logs;
  {
    StreamsRig rig;
    auto manager = rig.manager();
    auto started = manager->start_streams(device("Missing Mic", DeviceType::Input), device("Speakers", DeviceType::Output));
    ASSERT_FALSE(started);
    // The test checks the message up to the "dev#" tag and leaves open what follows it.
    EXPECT_NE(started.error().find("Device not found: dev#"), std::string::npos) << started.error();
    EXPECT_EQ(rig.host->streams_built(), 0u);  // system audio was never tried
    EXPECT_TRUE(rig.registry.live().empty());
  }
  {
    StreamsRig rig;
    // The speakers are still on the host and still asked for by name, yet the tap fails: it
    // depends on the host having a default output.
    rig.host->set_default_output(std::nullopt);
    auto manager = rig.manager();
    // The start still succeeds, because one working stream is enough; the missing system stream
    // shows up as a null pointer and a logged warning.
    ASSERT_TRUE(manager->start_streams(device("USB Mic", DeviceType::Input), device("Speakers", DeviceType::Output)));
    EXPECT_TRUE(manager->microphone_stream());
    EXPECT_FALSE(manager->system_stream());
    EXPECT_EQ(logs.count_containing("Failed to create system audio stream: Failed to create PulseAudio capture: "
                                    "No default output device found"),
              1u);
    // The refused tap left no entry behind.
    EXPECT_EQ(rig.registry.live().size(), 1u);
  }
  {
    StreamsRig rig;
    auto manager = rig.manager();
    // With no device for either side there is nothing to open, and ending up with no stream at all
    // is an error instead of an empty success.
    auto started = manager->start_streams(nullptr, nullptr);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "No audio streams could be created");
  }
}

TEST(CaptureStreams, ASecondTapInOneRegistryIsRefused) {
  util::testing::LogCapture logs;
  StreamsRig rig;
  auto first = AudioStream::create_in(rig.registry, rig.host, device("Speakers", DeviceType::Output), rig.session,
                                      Track::System);
  ASSERT_TRUE(first) << first.error();
  auto second = AudioStream::create_in(rig.registry, rig.host, device("Speakers", DeviceType::Output), rig.session,
                                       Track::System);
  ASSERT_FALSE(second);
  // rfind with position 0 is a prefix test, so the message may go on after "already live" without
  // failing here.
  EXPECT_EQ(second.error().rfind("Failed to create PulseAudio capture: a tap is already live", 0), 0u)
      << second.error();
  EXPECT_EQ(logs.count_containing("[TAP] refused live="), 1u);
  // A stream of its own registry (the swap) is not refused by the recording's tap.
  auto own = AudioStream::create(rig.host, device("Speakers", DeviceType::Output), rig.session, Track::System);
  EXPECT_TRUE(own) << own.error();
  // Stopping consumes the stream, hence the move. The registry being empty afterwards also shows
  // that the refused second tap left no entry, and that the stream with its own registry, still
  // open here, is not listed in this one.
  std::move(*first).stop();
  EXPECT_TRUE(rig.registry.live().empty());
}

}  // namespace
}  // namespace corvane::audio::capture
