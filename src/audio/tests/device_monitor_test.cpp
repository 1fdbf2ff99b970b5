/*
 * Tests how a recorded device is noticed to be gone or back. ObserverCore is stepped with
 * catalogue snapshots and explicit instants, so its grace times pass without waiting, while
 * MonitorCore is fed plain name lists and counts misses for each device. AudioDeviceMonitor then
 * runs on a real runtime, once with a listing that hangs and once against a private PulseAudio
 * daemon whose microphone module is unloaded. Its stop is a coroutine, so the tests spawn it on
 * the runtime and wait through a promise.
 */
#include "audio/devices/device_monitor.h"

#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "audio/capture/pulse_host.h"
#include "audio/tests/pulse_daemon_fixture.h"
#include "util/testing/log_capture.h"

namespace corvane::audio::devices {
namespace {

using namespace std::chrono_literals;
using Kind = DeviceEvent::Kind;

CatalogSnapshot snapshot(std::uint64_t generation, std::vector<CatalogEntry> entries) {
  return CatalogSnapshot{std::move(entries), generation};
}
CatalogEntry mic_entry(Transport transport = Transport::Usb, bool alive = true) {
  return {"usb-mic", "USB Mic", DeviceType::Input, true, false, alive, transport};
}
CatalogEntry sink_entry() { return {"sink", "Speakers", DeviceType::Output, true, false, true, Transport::BuiltIn}; }

// Drops names and types, so that a whole batch can be compared, order included, with one list of
// kinds.
std::vector<Kind> kinds(const std::vector<DeviceEvent>& events) {
  std::vector<Kind> out;
  for (const auto& e : events) out.push_back(e.kind);
  return out;
}

TEST(DeviceMonitorObserver, AMissingDeviceIsGoneAfterItsGraceAndOneBackEarlierOnlyReconnects) {
  for (auto transport : {Transport::Usb, Transport::Bluetooth}) {
    // The grace follows the transport in the snapshot and not the name: "USB Mic" gets 6 s when
    // its entry says Bluetooth.
    const auto grace = transport == Transport::Bluetooth ? 6s : 4s;
    std::vector<MonitoredDevice> devices = {MonitoredDevice::make("USB Mic", DeviceMonitorType::Microphone),
                                            MonitoredDevice::make("Speakers", DeviceMonitorType::SystemAudio)};
    auto start = snapshot(1, {mic_entry(transport), sink_entry()});
    ObserverCore core(devices, start);
    MonitorInstant t0{};
    EXPECT_TRUE(core.step(start, t0).empty());  // the state at start yields nothing

    // Gone for 3 s, then back: only a reconnection.
    auto without = snapshot(2, {sink_entry()});
    // The default input vanished together with the microphone, yet only the list change is
    // reported: losing a default without a new one is no event.
    EXPECT_EQ(kinds(core.step(without, t0 + 1s)), std::vector<Kind>{Kind::DeviceListChanged});
    // First missed at t0 + 1 s, so the deadline is t0 + 5 s for USB and t0 + 7 s for Bluetooth.
    // The return at t0 + 4 s lies inside both.
    EXPECT_EQ(core.next_deadline(), t0 + 1s + grace);
    auto back = snapshot(3, {mic_entry(transport), sink_entry()});
    auto events = core.step(back, t0 + 4s);
    // The default input came back too (a stored empty default counts as different); no disconnect came.
    EXPECT_EQ(kinds(events), (std::vector<Kind>{Kind::DeviceListChanged, Kind::DefaultInputDeviceChanged,
                                                Kind::DeviceReconnected}));
    EXPECT_EQ(events[2].device_name, "USB Mic");

    // Gone for good: reported once, at the grace time (a dead entry counts as missing).
    auto dead = snapshot(4, {mic_entry(transport, false), sink_entry()});
    // The miss is timed afresh from here, as the reconnection ended the earlier one: the deadline
    // is t0 + 14 s or t0 + 16 s. The same snapshot is stepped again below, and an unchanged
    // generation brings no further list change.
    core.step(dead, t0 + 10s);
    EXPECT_TRUE(core.step(dead, t0 + 10s + grace - 1ms).empty());
    events = core.step(dead, t0 + 10s + grace);
    ASSERT_EQ(kinds(events), std::vector<Kind>{Kind::DeviceDisconnected});
    EXPECT_EQ(events[0].device_type, DeviceMonitorType::Microphone);
    EXPECT_TRUE(core.step(dead, t0 + 60s).empty());
    // With the loss reported there is nothing left to wake up for.
    EXPECT_FALSE(core.next_deadline());
  }
}

TEST(DeviceMonitorObserver, GenerationZeroYieldsNothingAndDefaultsChangeOnlyForLiveEntries) {
  std::vector<MonitoredDevice> devices = {MonitoredDevice::make("USB Mic", DeviceMonitorType::Microphone)};
  // Generation 0 is a catalogue not built yet. Its empty list says nothing about the microphone,
  // so even 100 s later no loss is reported.
  ObserverCore core(devices, CatalogSnapshot{});
  EXPECT_TRUE(core.step(CatalogSnapshot{}, MonitorInstant{} + 100s).empty());

  auto other = CatalogEntry{"hdmi", "HDMI", DeviceType::Output, true, false, true, Transport::Other};
  auto first = snapshot(1, {mic_entry(), other});
  auto events = core.step(first, MonitorInstant{});
  ASSERT_EQ(kinds(events), (std::vector<Kind>{Kind::DeviceListChanged, Kind::DefaultInputDeviceChanged,
                                              Kind::DefaultOutputDeviceChanged}));
  EXPECT_EQ(events[2].device_name, "HDMI");
  // The entries are the same and only the generation is new: that alone makes a list change, while
  // the default events need a different default.
  EXPECT_EQ(kinds(core.step(snapshot(2, {mic_entry(), other}), MonitorInstant{})),
            std::vector<Kind>{Kind::DeviceListChanged});

  // A swap: the microphone entry follows the new name.
  core.apply_mailbox({"Headset", std::nullopt});
  EXPECT_EQ(core.devices()[0].name, "Headset");
}

TEST(DeviceMonitorLegacy, TwoMissesMakeADisconnectThreeForWirelessNames) {
  MonitorCore core({MonitoredDevice::make("USB Mic", DeviceMonitorType::Microphone),
                    MonitoredDevice::make("Jabra WIRELESS", DeviceMonitorType::SystemAudio)});
  EXPECT_EQ(kinds(core.observe({"USB Mic", "Jabra WIRELESS"})), std::vector<Kind>{Kind::DeviceListChanged});
  // Neither device is listed, but one miss is not enough for either. No list change is reported
  // here either, the list being two names long as before.
  EXPECT_TRUE(core.observe({"Other", "More"}).empty());
  auto second = core.observe({"Other", "More"});
  ASSERT_EQ(kinds(second), std::vector<Kind>{Kind::DeviceDisconnected});
  EXPECT_EQ(second[0].device_name, "USB Mic");
  // The third miss reaches the limit of the wireless name, whose capitals do not matter. "USB Mic"
  // is missed a third time too, but its loss was reported already and is not repeated.
  auto third = core.observe({"Other", "More"});
  ASSERT_EQ(kinds(third), std::vector<Kind>{Kind::DeviceDisconnected});
  EXPECT_EQ(third[0].device_name, "Jabra WIRELESS");
  EXPECT_TRUE(core.observe({"Other", "More"}).empty());
  EXPECT_TRUE(core.any_missing());
  EXPECT_EQ(kinds(core.observe({"USB Mic", "More"})), std::vector<Kind>{Kind::DeviceReconnected});
  // The first mailbox slot renames the microphone and the second the system device; an empty slot
  // leaves its entry alone.
  core.apply_mailbox({"Headset", std::nullopt});
  EXPECT_EQ(core.devices()[0].name, "Headset");
  EXPECT_EQ(core.devices()[0].missing_checks, 0u);
  EXPECT_EQ(core.devices()[1].name, "Jabra WIRELESS");
  // The tap followed a new default output: only the system device changes.
  core.apply_mailbox({std::nullopt, "Speakers"});
  EXPECT_EQ(core.devices()[0].name, "Headset");
  EXPECT_EQ(core.devices()[1].name, "Speakers");
  EXPECT_TRUE(MonitoredDevice::name_looks_bluetooth("My AirPods Pro"));
  EXPECT_FALSE(MonitoredDevice::name_looks_bluetooth("USB Mic"));
}

// A source whose listing hangs until released.
class HangingSource final : public MonitorSource {
 public:
  // Shared, so that a names() call after the release returns at once. It must be set before the
  // monitor starts, as waiting on an empty future is undefined.
  std::shared_future<void> release;
  util::Result<std::vector<std::string>> names() override {
    release.wait();
    return std::vector<std::string>{"USB Mic"};
  }
  // Having no catalogue puts the monitor on the polling path, which the "catalog=off" log line
  // confirms.
  std::shared_ptr<Catalog> catalog() override { return nullptr; }
};

TEST(DeviceMonitorLegacy, AStopDuringAHungListingReturnsAfterItsLimitAndDetaches) {
  util::testing::LogCapture logs;
  shell::Runtime runtime(2, 2);
  std::promise<void> release;
  auto source = std::make_shared<HangingSource>();
  source->release = release.get_future().share();
  MonitorTimings timings;
  timings.legacy_fast = 1ms;
  timings.stop_limit = 100ms;
  AudioDeviceMonitor monitor(runtime, source, timings);
  // With neither device there is nothing to watch. This call must not leave the monitor running,
  // or the next start would not count as the first.
  EXPECT_FALSE(monitor.start_monitoring(nullptr, nullptr));
  auto mic = std::make_shared<const AudioDevice>(AudioDevice{"USB Mic", DeviceType::Input, "usb"});
  ASSERT_TRUE(monitor.start_monitoring(mic, nullptr));
  EXPECT_TRUE(monitor.start_monitoring(mic, nullptr));  // already running
  std::this_thread::sleep_for(50ms);                    // the first check is in the listing now
  std::promise<void> stopped;
  // stop_monitoring has to be awaited in a task, so the test thread waits on the promise instead.
  // The 5 s are far above the 100 ms limit: being ready in time shows that the stop did not wait
  // for the listing, which is still held.
  runtime.spawn_task([&]() -> shell::Task<void> {
    co_await monitor.stop_monitoring();
    stopped.set_value();
  });
  ASSERT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(logs.count_containing("monitor task still busy after 100ms (a device scan is stuck): detached"), 1u);
  EXPECT_EQ(logs.count_containing("Device monitor already running"), 1u);
  EXPECT_EQ(logs.count_containing("[DEVICE_CATALOG] catalog=off"), 1u);
  // Lets the held listing return before the runtime goes out of scope, and the pause gives the
  // detached task time to end.
  release.set_value();
  std::this_thread::sleep_for(50ms);
}

TEST(DeviceMonitorLegacy, UnloadingTheRecordedMicrophoneEndsItsStreamAndIsReported) {
  // rmic is remapped from the sink's monitor, so its module can be unloaded alone while the sink
  // stays.
  testing::PrivatePulseDaemon daemon(
      {"module-null-sink sink_name=m_sink", "module-remap-source source_name=rmic master=m_sink.monitor"});
  if (!daemon.ready()) GTEST_SKIP() << "no private PulseAudio daemon";
  auto host = capture::PulseHost::connect();
  ASSERT_TRUE(host) << host.error();
  auto devices = (*host)->devices();
  ASSERT_TRUE(devices);
  std::optional<capture::HostDevice> rmic;
  for (const auto& d : *devices) {
    if (d.id == "rmic") rmic = d;
  }
  ASSERT_TRUE(rmic);
  std::promise<capture::StreamError> stream_error;
  std::atomic<bool> reported{false};
  auto stream = (*host)->build_input_stream(
      *rmic, {1, 48000, capture::SampleFormat::F32, std::nullopt}, [](const capture::InputBuffer&) {},
      [&](const capture::StreamError& e) {
        // The callback may run more than once, and setting a promise twice throws; the exchange
        // lets the first error through and drops the rest.
        if (!reported.exchange(true)) stream_error.set_value(e);
      });
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());

  shell::Runtime runtime(2, 2);
  MonitorTimings timings;
  timings.legacy_fast = 50ms;
  timings.legacy_slow = 200ms;
  AudioDeviceMonitor monitor(runtime, nullptr, timings);
  auto events = monitor.take_events();
  ASSERT_TRUE(events);
  // The event receiver can be taken once; a second request comes back empty.
  EXPECT_FALSE(monitor.take_events());
  auto mic = std::make_shared<const AudioDevice>(AudioDevice{*rmic->name, DeviceType::Input, rmic->id});
  ASSERT_TRUE(monitor.start_monitoring(mic, nullptr));
  // Waiting for this event makes sure that a listing with the microphone in it was seen before the
  // module is unloaded; a loss can only be noticed after that.
  auto first = events->blocking_receive(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, Kind::DeviceListChanged);

  auto modules = daemon.pactl({"list", "short", "modules"});
  ASSERT_TRUE(modules);
  std::string remap;
  std::istringstream lines(*modules);
  for (std::string line; std::getline(lines, line);) {
    // The first tab-separated field of a pactl short listing is the index, which is what
    // unload-module takes.
    if (line.find("source_name=rmic") != std::string::npos) remap = line.substr(0, line.find('\t'));
  }
  ASSERT_TRUE(daemon.pactl({"unload-module", remap}));
  auto error = stream_error.get_future();
  ASSERT_EQ(error.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(error.get().kind, capture::StreamErrorKind::DeviceNotAvailable);
  std::optional<DeviceEvent> gone;
  // Other events, such as a list change, may come first, so up to 20 receives of at most 1 s are
  // made. One that times out empties `gone`, and the loop goes on.
  for (int i = 0; i < 20 && !(gone && gone->kind == Kind::DeviceDisconnected); ++i) gone = events->blocking_receive(1s);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->kind, Kind::DeviceDisconnected);
  EXPECT_EQ(gone->device_name, mic->name);

  std::promise<void> stopped;
  runtime.spawn_task([&]() -> shell::Task<void> {
    co_await monitor.stop_monitoring();
    stopped.set_value();
  });
  EXPECT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace corvane::audio::devices
