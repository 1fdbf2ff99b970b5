/*
 * Tests the PulseAudio host against running daemons: device listing, microphone input, the tap on
 * the default output, and the system audio permission. Sound is checked by playing sines of
 * different pitch into sinks with TonePlayer, collecting what the streams deliver in a SampleSink,
 * and measuring each pitch's share of the energy. Tests that play sound or change defaults start a
 * PrivatePulseDaemon, which points PULSE_SERVER at itself, so it has to exist before
 * PulseHost::connect. The others use the shared test daemon, a server address that does not exist,
 * or a fake settings program.
 */
#include "audio/capture/pulse_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <numbers>
#include <sstream>

#include "audio/capture/system_audio_permission.h"
#include "audio/tests/pulse_daemon_fixture.h"
#include "util/testing/temp_dir.h"

namespace corvane::audio::capture {
namespace {

using testing::PrivatePulseDaemon;
using testing::SampleSink;
using testing::tone_share;

// Returns a copy, so the device stays usable after the list is gone, or nothing when no id
// matches.
std::optional<HostDevice> by_id(const std::vector<HostDevice>& devices, std::string_view id) {
  for (const auto& d : devices) {
    if (d.id == id) return d;
  }
  return std::nullopt;
}

// Plays a sine of `hz` into the sink until destroyed.
struct TonePlayer {
  TonePlayer(PulseHost& host, const HostDevice& sink, double hz) {
    // Shared with the callback, which outlives this constructor. Keeping the phase from one buffer
    // to the next avoids a jump in the wave, which would spread energy to other pitches.
    auto phase = std::make_shared<double>(0.0);
    StreamConfig config{1, 48000, SampleFormat::F32, 480};
    auto built = host.build_output_stream(
        sink, config,
        [phase, hz](std::span<float> out) {
          for (auto& v : out) {
            v = 0.5f * static_cast<float>(std::sin(*phase));
            *phase += 2.0 * std::numbers::pi * hz / 48000.0;
          }
        },
        [](const StreamError&) {});
    if (built) stream = std::move(*built);
    // A stream that could not be built or played leaves started false; tests assert on it before
    // they listen for the tone.
    if (stream) started = stream->play().has_value();
  }
  std::unique_ptr<HostStream> stream;
  bool started = false;
};

TEST(PulseHost, ListsSinksAndSourcesButNoMonitorAsInput) {
  if (!testing::test_pulse_available()) GTEST_SKIP() << "no test PulseAudio daemon (CORVANE_TEST_PULSE)";
  auto host = PulseHost::connect();
  ASSERT_TRUE(host) << host.error();
  auto devices = (*host)->devices();
  ASSERT_TRUE(devices) << devices.error();
  auto rec = by_id(*devices, "rec_sink");
  auto virtmic = by_id(*devices, "virtmic");
  ASSERT_TRUE(rec && virtmic);
  // Each device has one direction. A sink's monitor can be recorded from in PulseAudio, but it
  // must not be offered as a microphone, so both monitors are missing from the list.
  EXPECT_TRUE(rec->has_output && !rec->has_input);
  EXPECT_TRUE(virtmic->has_input && !virtmic->has_output);
  EXPECT_EQ(rec->transport, Transport::Virtual);  // a null sink is an "abstract" device
  EXPECT_FALSE(by_id(*devices, "rec_sink.monitor"));
  EXPECT_FALSE(by_id(*devices, "mic_sink.monitor"));

  auto config = (*host)->default_config(*virtmic, DeviceType::Input);
  ASSERT_TRUE(config) << config.error();
  EXPECT_GT(config->sample_rate, 0u);
  EXPECT_TRUE(config->format == SampleFormat::F32 || config->format == SampleFormat::I16 ||
              config->format == SampleFormat::I32);
  ASSERT_TRUE((*host)->default_output());
}

TEST(PulseHost, SoundIntoTheMicSinkComesFromVirtmicAndTheDefaultSinkFromTheTap) {
  // A daemon of its own: tests running beside this one play into, and change the defaults of, the shared one.
  PrivatePulseDaemon daemon({"module-null-sink sink_name=rec_sink", "module-null-sink sink_name=mic_sink",
                             "module-remap-source source_name=virtmic master=mic_sink.monitor"});
  if (!daemon.ready()) GTEST_SKIP() << "no private PulseAudio daemon";
  auto connected = PulseHost::connect();
  ASSERT_TRUE(connected) << connected.error();
  auto& host = **connected;
  auto devices = host.devices();
  ASSERT_TRUE(devices);
  auto mic_sink = by_id(*devices, "mic_sink");
  auto virtmic = by_id(*devices, "virtmic");
  auto output = host.default_output();
  ASSERT_TRUE(mic_sink && virtmic && output);
  // If mic_sink were the default, both tones would land in one sink and the test could not tell
  // microphone from system audio.
  ASSERT_NE(output->id, "mic_sink") << "the test daemon's default sink is expected to be rec_sink";

  // The microphone: f32 mono at 48 kHz with capture times on the monotonic clock.
  SampleSink mic;
  // Buffers are allowed to come without a capture time; the last check asks for at least one that
  // has it.
  std::atomic<int> timed{0};
  std::atomic<int> untimed{0};
  StreamConfig mic_config{1, 48000, SampleFormat::F32, std::nullopt};
  auto mic_stream = host.build_input_stream(
      *virtmic, mic_config,
      [&](const InputBuffer& b) {
        mic.add(static_cast<const float*>(b.data), b.samples);
        (b.capture_time_ns ? timed : untimed)++;
      },
      [](const StreamError&) {});
  ASSERT_TRUE(mic_stream) << mic_stream.error();
  // The sink and the rate are declared before the tap, so the tap is destroyed first and its
  // callbacks do not write to dead objects.
  SampleSink system;
  std::atomic<std::uint32_t> tap_rate{0};
  TapCallbacks tap_callbacks;
  tap_callbacks.data = [&](const InputBuffer& b) { system.add(static_cast<const float*>(b.data), b.samples); };
  tap_callbacks.rate_changed = [&](std::uint32_t rate) { tap_rate = rate; };
  auto tap = host.open_system_tap(tap_callbacks);
  ASSERT_TRUE(tap) << tap.error();

  // The tones differ so that a leak from one path into the other shows up as the wrong pitch.
  TonePlayer speech_mic(host, *mic_sink, 523.0);
  TonePlayer speech_system(host, *output, 733.0);
  ASSERT_TRUE(speech_mic.started && speech_system.started);
  ASSERT_TRUE((*mic_stream)->play());
  ASSERT_TRUE((*tap)->play());
  // The rate must be known once play has returned, because the amounts of tap audio below are
  // computed from it.
  EXPECT_GT(tap_rate.load(), 0u);

  // A loaded machine may start the streams late: the limit is generous, the test ends as soon as audio is in.
  ASSERT_TRUE(mic.wait_for(48000 / 2 + 9600, std::chrono::seconds(20)));
  ASSERT_TRUE(system.wait_for(tap_rate / 2 + tap_rate / 5, std::chrono::seconds(20)));
  // A player starved on a loaded machine leaves gaps in a block; look at the newest block until one is whole.
  auto newest = [](const SampleSink& sink, std::size_t n, double rate, double hz) {
    // Looks up to 100 more times, 100 ms apart. The last block is returned even if the tone was
    // not found, so the checks below fail with its real share.
    auto block = sink.last(n);
    for (int i = 0; i < 100 && tone_share(block, rate, hz) <= 0.5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      block = sink.last(n);
    }
    return block;
  };
  auto mic_block = newest(mic, 9600, 48000, 523.0);
  auto system_block = newest(system, tap_rate / 5, tap_rate, 733.0);
  EXPECT_GT(tone_share(mic_block, 48000, 523.0), 0.5);
  // Each block must hold its own tone and almost nothing of the other, below 5% of the energy.
  EXPECT_LT(tone_share(mic_block, 48000, 733.0), 0.05);
  EXPECT_GT(tone_share(system_block, tap_rate, 733.0), 0.5);
  EXPECT_LT(tone_share(system_block, tap_rate, 523.0), 0.05);
  EXPECT_GT(timed.load(), 0);
}

TEST(PulseHost, TheTapFollowsTheDefaultSinkAndNeverRecordsAMicrophone) {
  PrivatePulseDaemon daemon({"module-null-sink sink_name=sink_a", "module-null-sink sink_name=sink_b",
                             "module-sine-source source_name=sine_mic frequency=1000"});
  if (!daemon.ready()) GTEST_SKIP() << "no private PulseAudio daemon";
  // The sine microphone is made the default source so that a tap moved off its sink would pick up
  // a clear 1 kHz tone instead of silence.
  ASSERT_TRUE(daemon.pactl({"set-default-source", "sine_mic"}));
  ASSERT_TRUE(daemon.pactl({"set-default-sink", "sink_a"}));
  auto host = PulseHost::connect();
  ASSERT_TRUE(host) << host.error();
  // A tone each, played to its sink (output streams never move).
  auto devices = (*host)->devices();
  ASSERT_TRUE(devices);
  auto sink_a = by_id(*devices, "sink_a");
  auto sink_b = by_id(*devices, "sink_b");
  ASSERT_TRUE(sink_a && sink_b);
  TonePlayer tone_a(**host, *sink_a, 440.0);
  TonePlayer tone_b(**host, *sink_b, 660.0);
  ASSERT_TRUE(tone_a.started && tone_b.started);

  SampleSink tap_samples;
  std::atomic<std::uint32_t> rate{0};
  std::atomic<int> errors{0};
  TapCallbacks callbacks;
  callbacks.data = [&](const InputBuffer& b) { tap_samples.add(static_cast<const float*>(b.data), b.samples); };
  callbacks.rate_changed = [&](std::uint32_t r) { rate = r; };
  callbacks.error = [&](const StreamError&) { ++errors; };
  // device_changed may run on another thread than the test, so the list is written and read under
  // this lock.
  std::mutex followed_mutex;
  std::vector<HostDevice> followed;
  callbacks.device_changed = [&](const HostDevice& output) {
    std::lock_guard lock(followed_mutex);
    followed.push_back(output);
  };
  auto followed_ids = [&] {
    std::lock_guard lock(followed_mutex);
    std::vector<std::string> ids;
    for (const auto& d : followed) ids.push_back(d.id);
    return ids;
  };
  auto tap = (*host)->open_system_tap(callbacks);
  ASSERT_TRUE(tap) << tap.error();
  ASSERT_TRUE((*tap)->play());
  // A tenth of a second, 4,800 samples at 48 kHz. The three pitches make 44, 66 and 100 whole
  // cycles in it, which keeps one tone from showing up in another's share. It is fixed here, after
  // play has delivered the rate.
  const std::size_t block = rate / 10;
  ASSERT_TRUE(tap_samples.wait_for(rate / 2, std::chrono::seconds(20)));
  EXPECT_GT(tone_share(tap_samples.last(block), rate, 440.0), 0.5);
  EXPECT_TRUE(followed_ids().empty());  // the output it opened on is not a change

  ASSERT_TRUE(daemon.pactl({"set-default-sink", "sink_b"}));
  // The tap follows within about half a second; a loaded machine gets longer before the check.
  std::vector<float> after_switch;
  // Stops as soon as the new tone fills the block. At the deadline the last block goes to the
  // checks below as it is.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after_switch = tap_samples.last(block);
    if (tone_share(after_switch, rate, 660.0) > 0.5) break;
  }
  EXPECT_GT(tone_share(after_switch, rate, 660.0), 0.5);
  // The old sink is still playing its tone, so its absence shows that the tap moved and does not
  // mix both.
  EXPECT_LT(tone_share(after_switch, rate, 440.0), 0.05);
  // Exactly one entry: a single switch must be announced once, with the new sink.
  ASSERT_EQ(followed_ids(), std::vector<std::string>{"sink_b"});
  {
    std::lock_guard lock(followed_mutex);
    EXPECT_EQ(followed[0].name, sink_b->name);
    EXPECT_TRUE(followed[0].has_output);
  }

  // Unloading the captured sink: the server moves the tap to a source (the sine microphone); the tap goes to the
  // new default sink and keeps the microphone out.
  auto modules = daemon.pactl({"list", "short", "modules"});
  ASSERT_TRUE(modules);
  std::string sink_b_module;
  std::istringstream lines(*modules);
  for (std::string line; std::getline(lines, line);) {
    // pactl separates the columns with tabs and puts the module's number first, so the text before
    // the first tab is what unload-module needs.
    if (line.find("sink_name=sink_b") != std::string::npos) sink_b_module = line.substr(0, line.find('\t'));
  }
  ASSERT_FALSE(sink_b_module.empty());
  // Counted before the unload, so the audio from the switch itself is among the samples examined
  // afterwards.
  auto before_unload = tap_samples.size();
  ASSERT_TRUE(daemon.pactl({"unload-module", sink_b_module}));
  // One more second of audio has to arrive, which also shows that the tap survived losing its
  // sink.
  ASSERT_TRUE(tap_samples.wait_for(before_unload + rate, std::chrono::seconds(20)));
  // The newest block carries sink_a's tone once its player is not starved; a loaded machine leaves gaps in it for
  // a while, so the check looks again until its deadline.
  std::vector<float> tail;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
    tail = tap_samples.last(block);
    if (tone_share(tail, rate, 440.0) > 0.5 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(tone_share(tail, rate, 440.0), 0.5);
  // Everything delivered since the unload: never the microphone's 1 kHz.
  auto since = tap_samples.last(tap_samples.size() - before_unload);
  // Goes through whole blocks one after another, so a short burst of the microphone is not
  // averaged away over a second of good audio. A remainder shorter than a block is not measured.
  for (std::size_t at = 0; at + block <= since.size(); at += block) {
    std::vector<float> window(since.begin() + static_cast<std::ptrdiff_t>(at),
                              since.begin() + static_cast<std::ptrdiff_t>(at + block));
    EXPECT_LT(tone_share(window, rate, 1000.0), 0.05) << "window at " << at;
  }
  // The move to the microphone must not appear as a followed device; the list goes straight from
  // sink_b to sink_a.
  EXPECT_EQ(followed_ids(), (std::vector<std::string>{"sink_b", "sink_a"}));
  // Losing the captured sink is handled inside the tap and does not reach the error callback.
  EXPECT_EQ(errors.load(), 0);
}

TEST(SystemAudioPermission, GrantedWhenTheServerAnswersWithTheDefaultSinksMonitor) {
  if (!testing::test_pulse_available()) GTEST_SKIP() << "no test PulseAudio daemon (CORVANE_TEST_PULSE)";
  auto reading = read_system_audio_permission();
  EXPECT_EQ(reading.state, SystemAudioPermission::Granted);
  EXPECT_EQ(reading.raw, "pa");
  EXPECT_TRUE(trigger_system_audio_permission());
}

TEST(SystemAudioPermission, UnknownWithoutAServerAndTheTriggerFails) {
  util::testing::ScopedEnv env;
  // No socket exists at this path, so connecting fails. The reading must then be unknown, not
  // denied, while the trigger passes the connection error on.
  env.set("PULSE_SERVER", "unix:/nonexistent/corvane-no-pulse");
  auto reading = read_system_audio_permission();
  EXPECT_EQ(reading.state, SystemAudioPermission::Unknown);
  EXPECT_EQ(reading.raw, "none");
  auto triggered = trigger_system_audio_permission();
  ASSERT_FALSE(triggered);
  EXPECT_NE(triggered.error().find("Failed to connect to PulseAudio"), std::string::npos);
}

TEST(SystemAudioPermission, TheSettingsRequestStartsASettingsProgramOrNamesWhatIsMissing) {
  char pattern[] = "/tmp/corvane-settings.XXXXXX";
  std::filesystem::path dir = mkdtemp(pattern);
  const char* old_path = std::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  // The search path becomes one empty folder, so a mixer installed on the machine cannot be found
  // and started by the test.
  setenv("PATH", dir.c_str(), 1);
  auto missing = request_screen_recording_permission();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("no sound settings program found"), std::string::npos) << missing.error();

  // A fake mixer that leaves a mark.
  auto program = dir / "pavucontrol";
  {
    std::ofstream script(program);
    // Both programs are named by full path, since the search path now holds just the temporary
    // folder.
    script << "#!/bin/sh\n/usr/bin/touch '" << (dir / "ran").string() << "'\n";
  }
  // The block above has closed the file by now; Linux refuses to run a file that is still open for
  // writing. This call adds the right to execute it.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  EXPECT_TRUE(request_screen_recording_permission());
  // The request returns without waiting for the program to finish, so its mark is polled for, up
  // to about 2 s.
  for (int i = 0; i < 200 && !std::filesystem::exists(dir / "ran"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "ran"));
  // The search path belongs to the whole process, so it is put back for the tests that follow.
  setenv("PATH", saved.c_str(), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::audio::capture
