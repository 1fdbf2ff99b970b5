// Device lookup by name, the microphone checks, the input-device kind and the default-device choice, on the
// scripted host.
#include <gtest/gtest.h>

#include "audio/capture/output_device.h"
#include "audio/devices/device_discovery.h"
#include "audio/devices/input_device_kind.h"
#include "audio/testing/fake_host.h"
#include "util/log_redact.h"
#include "util/testing/log_capture.h"

namespace corvane::audio::devices {
namespace {

using namespace std::chrono_literals;
using capture::SampleFormat;
using capture::Transport;
using testing::FakeDeviceSetup;
using testing::FakeHost;

// Id, name, transport and rate vary between tests; two channels and F32 are fixed, and the
// microphone check below reads that format back from its stream.
FakeDeviceSetup input(std::string id, std::string name, Transport transport = Transport::Unknown,
                     std::uint32_t rate = 48000) {
  FakeDeviceSetup d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.transport = transport;
  d.config = {2, rate, SampleFormat::F32, 480};
  return d;
}

FakeDeviceSetup output(std::string id, std::string name, Transport transport = Transport::Unknown) {
  // Starts from an input and flips both flags, so an output shares the 48000 Hz default that the
  // output reader test expects.
  auto d = input(std::move(id), std::move(name), transport);
  d.input = false;
  d.output = true;
  return d;
}

TEST(DeviceLookup, TheFirstOfTwoSameNamedDevicesWins) {
  FakeHost host;
  host.add_device(input("a", "USB Mic"));
  auto second = input("b", "USB Mic");
  // The rates differ so that the result shows where the config came from: 48000 belongs to "a",
  // 44100 to "b".
  second.config.sample_rate = 44100;
  host.add_device(second);
  auto found = get_device_and_config(host, {"USB Mic", DeviceType::Input, ""});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->device.id, "a");
  EXPECT_EQ(found->config.sample_rate, 48000u);
}

TEST(DeviceLookup, AnOutputByAnInputOnlyNameIsNotFoundWithTheNameHashed) {
  FakeHost host;
  host.add_device(input("a", "USB Mic"));
  host.add_device(output("s", "Speakers"));
  auto found = get_device_and_config(host, {"USB Mic", DeviceType::Output, ""});
  ASSERT_FALSE(found);
  // The expected text is computed anew here, so the same name must hash to the same value each
  // time. The next check makes sure that the plain name is nowhere in the message.
  EXPECT_EQ(found.error(), "Device not found: " + util::hash_and_remember("USB Mic"));
  EXPECT_EQ(found.error().find("USB Mic"), std::string::npos);
}

TEST(DeviceLookup, ConfigAndEnumerationErrorsKeepTheirTexts) {
  FakeHost host;
  auto broken = input("a", "USB Mic");
  broken.config_error = "busy";
  host.add_device(broken);
  auto out = output("s", "Speakers");
  out.config_error = "gone";
  host.add_device(out);
  EXPECT_EQ(get_device_and_config(host, {"USB Mic", DeviceType::Input, ""}).error(),
            "Failed to get default input config: busy");
  EXPECT_EQ(get_device_and_config(host, {"Speakers", DeviceType::Output, ""}).error(),
            "Failed to get output config: gone");
  // The microphone with the "busy" config is still on the host, yet the enumeration error is what
  // comes back, and without a prefix.
  host.set_devices_error("Connection refused");
  EXPECT_EQ(get_device_and_config(host, {"USB Mic", DeviceType::Input, ""}).error(), "Connection refused");
}

TEST(MicrophoneCheck, ZerosPassAndNoBuffersFailWithThePermissionText) {
  FakeHost host;
  auto zeros = input("a", "USB Mic");
  zeros.source = testing::FakeSource::zeros();
  host.add_device(zeros);
  auto silent = input("b", "Dead Mic");
  silent.never_delivers = true;
  host.add_device(silent);
  MicCheckOptions options;
  // Sleeping moves the host's scripted clock instead of blocking, so the 5 s of polling below cost
  // no real time and can be measured to the nanosecond.
  options.sleep = [&](std::chrono::milliseconds d) { host.advance(d); };

  host.set_default_input("a");
  // Buffers of zeros are enough to pass: the check asks whether buffers arrive, not whether there
  // is sound in them. By the time it returns, its stream must be released again.
  EXPECT_TRUE(verify_microphone_access(host, options));
  EXPECT_TRUE(host.stream("a")->released());
  EXPECT_EQ(host.stream("a")->config().format, SampleFormat::F32);

  host.set_default_input("b");
  // Read here because the clock is shared with the check above; the difference then covers the
  // failing check alone.
  const auto before = host.clock()->now_ns();
  auto failed = verify_microphone_access(host, options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Microphone permission not granted. Please allow microphone access in the system's sound settings, then "
            "try again.");
  EXPECT_EQ(host.clock()->now_ns() - before, 5'000'000'000ull);  // 50 polls of 100 ms

  host.set_default_input(std::nullopt);
  EXPECT_EQ(verify_microphone_access(host, options).error(), "No microphone device found");
  EXPECT_EQ(trigger_audio_permission(host, options.sleep).error(), "No default input device found");
}

TEST(MicrophoneCheck, BuildAndStartFailuresAreNamed) {
  FakeHost host;
  auto d = input("a", "USB Mic");
  d.build_error = "no access";
  host.add_device(d);
  host.set_default_input("a");
  // verify_microphone_access puts its own words before the host's text, which tell a failed build
  // ("Cannot access") from a failed start ("Cannot start"); trigger_audio_permission passes the
  // host's text on bare.
  EXPECT_EQ(verify_microphone_access(host).error(), "Cannot access microphone: no access");
  EXPECT_EQ(trigger_audio_permission(host, [](auto) {}).error(), "no access");
  // Needs a device of its own: "a" fails at the build and would never get as far as play.
  auto p = input("b", "Other Mic");
  p.play_error = "refused";
  host.add_device(p);
  host.set_default_input("b");
  EXPECT_EQ(verify_microphone_access(host).error(), "Cannot start microphone: refused");
  EXPECT_EQ(trigger_audio_permission(host, [](auto) {}).error(), "refused");
}

TEST(InputDeviceKindTest, TransportNamesAndLatency) {
  FakeHost host;
  host.add_device(input("j", "Jabra Evolve USB", Transport::Usb));
  host.add_device(input("m", "AirPods Max", Transport::Bluetooth));
  host.add_device(input("v", "BlackHole 2ch", Transport::Virtual));
  struct Case {
    const char* name;
    std::uint32_t rate;
    InputDeviceKind expected;
  };
  // The "Plain Mic" rows are on no host and match no pattern, so the last two arguments decide.
  // 512 frames last about 10.7 ms at 48000 Hz, 32 ms at 16000 and 64 ms at 8000, giving Wired,
  // Unknown and Bluetooth in turn. A rate of 0 yields no duration, hence Unknown. "Jabra Evolve
  // USB" at 8000 shows that a known transport outranks the latency.
  const Case cases[] = {
      {"AirPods Max", 48000, InputDeviceKind::Bluetooth},       // the transport
      {"Jabra Evolve USB", 8000, InputDeviceKind::Wired},       // USB beats the name pattern
      {"BlackHole 2ch", 8000, InputDeviceKind::Wired},          // a virtual device
      {"BlackHole Wireless", 48000, InputDeviceKind::Bluetooth},  // tier 3 before the virtual patterns
      {"Subtitle Mic", 48000, InputDeviceKind::Wired},          // "bt" inside a word is no match
      {"Plain Mic", 48000, InputDeviceKind::Wired},
      {"Plain Mic", 16000, InputDeviceKind::Unknown},
      {"Plain Mic", 8000, InputDeviceKind::Bluetooth},
      {"Plain Mic", 0, InputDeviceKind::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_input_device_kind(&host, c.name, 512, c.rate), c.expected) << c.name << " " << c.rate;
  }
  util::testing::LogCapture logs;
  // Without a host there is no transport to ask, so the name decides; "AirPods Max" matching
  // 'airpods' also shows that case is ignored.
  EXPECT_EQ(detect_input_device_kind(nullptr, "AirPods Max", 512, 48000), InputDeviceKind::Bluetooth);
  EXPECT_EQ(logs.count_containing("Tier 1 Bluetooth pattern matched"), 1u);
  EXPECT_EQ(logs.count_containing("(pattern: 'airpods')"), 1u);
  EXPECT_EQ(buffer_durations(InputDeviceKind::Unknown), (KindBuffers{80, 180}));
}

TEST(SafeDevices, DefaultsAreChosenAndAMissingMicrophoneIsSummarised) {
  FakeHost host;
  host.add_device(input("m", "Desk Mic"));
  host.add_device(output("s", "Speakers"));
  host.set_default_input("m");
  host.set_default_output("s");
  auto both = get_safe_recording_devices(host);
  ASSERT_TRUE(both.microphone && both.system_audio);
  EXPECT_EQ(both.microphone->name, "Desk Mic");
  EXPECT_EQ(both.system_audio->device_type, DeviceType::Output);

  // "Desk Mic" stays on the host, but it is not picked once it is no longer the default: the
  // microphone is left empty.
  host.set_default_input(std::nullopt);
  util::testing::LogCapture logs;
  auto only_system = get_safe_recording_devices(host);
  EXPECT_FALSE(only_system.microphone);
  ASSERT_TRUE(only_system.system_audio);
  auto warns = logs.messages(util::LogLevel::Warn, "corvane::audio::devices::kind");
  // Two messages are needed before size() - 2 is used as an index, since the unsigned subtraction
  // would wrap below that. The capture began after the first selection, so these warnings belong
  // to the one without a microphone.
  ASSERT_GE(warns.size(), 2u);
  EXPECT_EQ(warns[warns.size() - 2], "[Linux] Recording device selection complete:");
  EXPECT_EQ(warns.back(), "   System Audio: '" + util::hash_and_remember("Speakers") + "' (microphone unavailable)");
}

TEST(OutputReader, TheDefaultOutputIsReadThroughTheHost) {
  auto host = std::make_shared<FakeHost>();
  // get_active_audio_output takes no host, so the binding is shared by the whole process; the last
  // line resets it, or later tests would still read through this host.
  capture::bind_output_reader(host);
  EXPECT_EQ(capture::get_active_audio_output().error(), "No default output device found");
  // Added after the binding and the first read, so the second read shows that the host is asked
  // again rather than an earlier answer kept.
  host->add_device(output("s", "WH-1000XM4"));
  host->set_default_output("s");
  auto info = capture::get_active_audio_output();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->device_name, "WH-1000XM4");
  EXPECT_EQ(info->sample_rate, 48000u);
  capture::set_default_output_reader({});
}

}  // namespace
}  // namespace corvane::audio::devices
