// The device road of a running recording, started through the start road: microphone swaps, track restarts
// (a failed microphone reopen falling back to the default input, a hanging system open, a stop during a reopen),
// the device-event processor, and the same on a private PulseAudio daemon whose modules the test unloads and
// whose streams it kills.
#include "audio/session/mic_swap.h"

#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include "audio/capture/pulse_host.h"
#include "audio/devices/pulse_connection.h"
#include "audio/session/start/start_road.h"
#include "audio/testing/fake_host.h"
#include "audio/tests/pulse_daemon_fixture.h"
#include "audio/tests/recording_road_support.h"
#include "audio/tests/session_test_support.h"
#include "util/testing/log_capture.h"

namespace corvane::audio::session {
namespace {

using namespace std::chrono_literals;
using audio::testing::FakeHost;
using audio::testing::FakeSource;
using devices::DeviceEvent;
using devices::DeviceMonitorType;

// Waits (bounded) until `done` holds.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  // The condition is tested before the clock, so it is tried at least once even with a zero limit,
  // and one that comes true during the last sleep still counts.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// An open the test holds until it lets go; the real open then runs (or fails when told to).
struct HeldOpen {
  // Set by the first open, telling the test that the open is under way and held. A promise can be
  // set once, which is why `calls` singles that open out.
  std::promise<void> entered;
  // Has to be given a future before the open is reached, as the held open waits on it.
  std::shared_future<void> release;
  std::atomic<int> calls{0};
  bool fail_after = false;
};

// Runs a whole recording on scripted services. start() goes through the start road and keeps the
// resulting manager, swap() drives one microphone swap to its end, and stop() ends the streams and
// the chunk worker. Each test gets its own folder, session owner and headless shell, and reads the
// outcome from the fake host's streams, the recording state, the log and the events the shell
// collected.
class DeviceRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flag is global and outlives a test, so it is cleared before each one.
    MIC_SWAP_IN_PROGRESS.store(false);
    // Process id and test name keep the folders of test processes running side by side apart. A
    // folder left over under the same name is removed first.
    root = std::filesystem::temp_directory_path() /
           ("device_road_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    owner = std::make_unique<SessionOwner>(true);
    shell = testing::session_shell(root / "appdata");
  }
  void TearDown() override {
    // Before the folder goes: it is the recordings root of the recording that may still be
    // running.
    stop();
    std::filesystem::remove_all(root);
  }

  // The host goes into manager_deps and nowhere else, which is why device_road() can pass null and
  // use just the device_road part. The lambdas hold `this`, so the services must not outlive the
  // fixture.
  StartServices services(std::shared_ptr<capture::AudioHost> host) {
    StartServices s;
    s.verify_microphone = [] { return util::ok(); };
    s.acquire_guard = []() -> util::Result<std::shared_ptr<void>> { return std::shared_ptr<void>(); };
    s.auto_save = [](shell::Shell&) { return false; };
    s.recordings_root = [this](shell::Shell&) { return root; };
    s.insert_row = [](shell::Shell&, const std::string&, const std::string&, const std::optional<std::string>&) {
      return util::ok();
    };
    s.manager_deps = [host, this] {
      auto d = testing::scripted_manager_deps(nullptr);
      d.host = host;
      // Short polling times let the monitor make its own report of a vanished device within the
      // pauses of 300 and 500 ms in the tests below.
      d.monitor_timings.legacy_fast = 50ms;
      d.monitor_timings.legacy_slow = 100ms;
      d.monitor_timings.stop_limit = 500ms;
      if (monitor_source) d.monitor_source = monitor_source;
      return d;
    };
    s.start_worker = [this](shell::Shell&, AudioChunkReceiver receiver) {
      // Takes the chunks and throws them away, so that the channel is emptied while the streams
      // deliver. The thread ends when blocking_receive yields nothing more.
      worker = std::thread([receiver = std::move(receiver)]() mutable {
        while (receiver.blocking_receive()) {
        }
      });
    };
    // Waits shortened to a few milliseconds: the back-offs and settle times are tested with their own sleepers.
    s.device_road.sleep = [](std::chrono::milliseconds d) { return shell::sleep_for(std::min<std::chrono::milliseconds>(d, 5ms)); };
    s.device_road.open_limit = open_limit;
    s.device_road.wake = [](capture::AudioHost&, const std::string&, std::chrono::milliseconds) { return util::ok(); };
    // The opens of the start itself do not come through here: the tests that hold an open start
    // their recording first, with nothing released yet, and that start succeeds. Swaps and track
    // restarts do.
    if (held) {
      // The lambda keeps its own reference, since an open that timed out may still be waiting in
      // it after its caller has given up.
      auto h = held;
      s.device_road.open_stream = [h](const StreamOpenRequest& request) -> util::Result<capture::AudioStream> {
        // fetch_add returns the count before the call, 0 for the first open, which is the one
        // held. Later opens go straight on to the real one. The counter sits in the shared
        // HeldOpen, so roads made by separate device_road() calls count together.
        if (h->calls.fetch_add(1) == 0) {
          h->entered.set_value();
          h->release.wait();
        }
        if (h->fail_after) return util::fail("held open failed");
        return open_capture_stream(request);
      };
    }
    return s;
  }

  // Without a microphone name the choice is left to the start road. The services are built here,
  // so `held`, `open_limit` and `monitor_source` have to be set before this call.
  void start(std::shared_ptr<capture::AudioHost> host, std::optional<std::string> mic = std::nullopt) {
    road = std::make_shared<StartRoad>(*owner, services(host));
    StartCall call;
    call.origin = Origin::MainWindow;
    call.devices = start_devices(mic, std::nullopt);
    auto started = testing::run_task<util::Status>(*shell, [this, call]() { return road->start(*shell, call); });
    ASSERT_TRUE(started) << started.error();
    // Copies the shared pointer out of the slot. The fixture then holds a second reference beside
    // the owner's, which stop() has to drop as well.
    manager = owner->with_manager_slot([](const std::shared_ptr<RecordingManager>& m) { return m; });
    ASSERT_TRUE(manager);
  }

  // Can run twice: a test may stop early and TearDown calls it again, then finding no manager and
  // no thread to join. The order matters, as the worker leaves its loop only when its channel
  // ends; the streams are therefore flushed and both references to the manager dropped before the
  // join, which could otherwise wait for ever.
  void stop() {
    auto taken = owner->take_manager();
    if (taken) taken->stop_streams_and_force_flush();
    taken.reset();
    manager.reset();
    if (worker.joinable()) worker.join();
  }

  // Makes a new road on each call, but on the same owner and shell. Two swaps through different
  // roads therefore still meet at the same recording.
  std::shared_ptr<DeviceRoad> device_road() { return DeviceRoad::create(*owner, *shell, services(nullptr).device_road); }

  // `expected` is the recording the swap was decided for. The call blocks until the swap has
  // ended, so a test that holds an open spawns the swap itself instead.
  util::Status swap(std::string device, std::shared_ptr<RecordingState> expected) {
    auto r = device_road();
    return testing::run_task<util::Status>(*shell, [r, device, expected]() { return r->do_mic_swap(device, expected); });
  }

  std::vector<std::string> events_named(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : shell->events_named(name)) out.push_back(util::to_compact(e.payload));
    return out;
  }

  std::filesystem::path root;
  std::unique_ptr<SessionOwner> owner;
  std::unique_ptr<shell::HeadlessShell> shell;
  std::shared_ptr<StartRoad> road;
  std::shared_ptr<RecordingManager> manager;
  std::shared_ptr<HeldOpen> held;
  std::shared_ptr<devices::MonitorSource> monitor_source;
  std::chrono::milliseconds open_limit = capture::STREAM_OPEN_TIMEOUT;
  std::thread worker;
};

std::shared_ptr<FakeHost> two_mic_host() {
  auto host = testing::desk_host();
  host->add_device({.id = "mic2", .name = "Headset Mic", .input = true, .output = false,
                    .config = {1, 48000, testing::SampleFormat::F32, 480}, .source = FakeSource::tone(700.0)});
  return host;
}

TEST_F(DeviceRoadTest, ASwapReplacesTheMicrophoneOnlyForItsOwnRecording) {
  auto host = two_mic_host();
  start(host, "Desk Mic");
  auto state = manager->state();
  auto first_mic = host->stream("mic");
  ASSERT_TRUE(first_mic && first_mic->playing());

  // A swap decided for another recording changes nothing here.
  auto other = RecordingState::create();
  // Refused before any open: the first microphone plays on, and the second never gets a stream.
  auto refused = swap("Headset Mic", other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Recording changed during hot-swap");
  EXPECT_TRUE(first_mic->playing());
  EXPECT_FALSE(host->stream("mic2"));

  auto swapped = swap("Headset Mic", state);
  ASSERT_TRUE(swapped) << swapped.error();
  // The old stream has to be released, not just silenced. The count below is still 2, the new
  // microphone and the system audio, so the swap replaced a stream and did not add one.
  EXPECT_TRUE(first_mic->released());
  ASSERT_TRUE(host->stream("mic2"));
  EXPECT_TRUE(host->stream("mic2")->playing());
  EXPECT_EQ(state->get_microphone_device()->name, "Headset Mic");
  EXPECT_EQ(manager->active_streams(), 2u);

  auto missing = swap("No Such Mic", state);
  ASSERT_FALSE(missing);
  // Only the beginning is compared; the lookup's message goes on with the name in hashed form.
  EXPECT_TRUE(missing.error().starts_with("Failed to create mic stream: Device not found")) << missing.error();
}

// The desk host with a second microphone, noting each time it is asked for the default output while the
// owner's manager slot is locked (a server query there would stall every user of the slot).
class SlotProbeHost final : public FakeHost {
 public:
  explicit SlotProbeHost(SessionOwner& owner) : owner_(owner) {
    add_device({.id = "mic", .name = "Desk Mic", .input = true, .output = false,
                .config = {1, 48000, testing::SampleFormat::F32, 480}, .source = FakeSource::tone(300.0)});
    add_device({.id = "out", .name = "Default System Audio", .input = false, .output = true,
                .config = {2, 48000, testing::SampleFormat::F32, 480}, .source = FakeSource::tone(500.0)});
    add_device({.id = "mic2", .name = "Headset Mic", .input = true, .output = false,
                .config = {1, 48000, testing::SampleFormat::F32, 480}, .source = FakeSource::tone(700.0)});
    set_default_input("mic");
    set_default_output("out");
  }
  std::optional<capture::HostDevice> default_output() override {
    // Finds a held lock from outside: a second thread takes the slot and reports through the
    // promise. If the caller holds the slot, that thread cannot get in before this function
    // returns, so the 5 s run out and the call is counted. Trying the lock on this thread would
    // not do, since it may be the holder. The promise is shared because a late probe still sets it
    // after the function has left.
    auto free = std::make_shared<std::promise<void>>();
    auto came = free->get_future();
    {
      // Several threads may ask for the default output, and adding to the vector unguarded would
      // be a race. The lock ends with this block, so nobody else is kept waiting during the 5 s.
      std::lock_guard lock(probes_mutex_);
      probes_.emplace_back([this, free] {
        owner_.with_manager_slot([](const std::shared_ptr<RecordingManager>&) { return 0; });
        free->set_value();
      });
    }
    if (came.wait_for(5s) != std::future_status::ready) asked_under_lock.fetch_add(1);
    return FakeHost::default_output();
  }
  ~SlotProbeHost() override {
    // A probe that timed out gets in once the slot is free. Each is joined here, as destroying a
    // joinable thread ends the program; the owner must therefore outlive this host.
    for (auto& t : probes_) t.join();
  }
  std::atomic<int> asked_under_lock{0};

 private:
  SessionOwner& owner_;
  std::mutex probes_mutex_;
  std::vector<std::thread> probes_;
};

TEST_F(DeviceRoadTest, ASwapAsksTheHostNothingWhileHoldingTheManagerSlot) {
  auto host = std::make_shared<SlotProbeHost>(*owner);
  start(host, "Desk Mic");
  auto swapped = swap("Headset Mic", manager->state());
  ASSERT_TRUE(swapped) << swapped.error();
  EXPECT_EQ(manager->state()->get_microphone_device()->name, "Headset Mic");
  // Covers the start as well as the swap, since the host was in use and counting from start() on.
  EXPECT_EQ(host->asked_under_lock.load(), 0);
}

TEST_F(DeviceRoadTest, ASecondSwapDuringAnOpenFailsTheMicrophoneTrack) {
  // Set before start(), which copies it into the services.
  held = std::make_shared<HeldOpen>();
  std::promise<void> release;
  held->release = release.get_future().share();
  auto host = two_mic_host();
  start(host, "Desk Mic");
  auto state = manager->state();
  util::testing::LogCapture logs;

  auto r = device_road();
  std::promise<util::Status> first_done;
  // Spawned rather than run through swap(), which would block this thread for as long as the open
  // is held.
  shell->runtime().spawn_task([&, r, state]() -> shell::Task<void> {
    auto swapping = r->do_mic_swap("Headset Mic", state);
    first_done.set_value(co_await std::move(swapping));
  });
  ASSERT_EQ(held->entered.get_future().wait_for(5s), std::future_status::ready);

  // The first open has not come back, so this swap cannot get its own. It fails with the time-out
  // text and marks the microphone track failed, although the first swap is still under way.
  auto second = swap("Headset Mic", state);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "mic open did not finish in 5 s");
  EXPECT_EQ(logs.count_containing("[TRACK] mic open did not finish in 5 s: failing the track"), 1u);
  EXPECT_EQ(state->last_error(), AudioError::StreamOpenTimedOut);
  EXPECT_EQ(state->track_state(Track::Mic).first, static_cast<std::uint32_t>(SupervisorState::Failed));

  // The first open was late, not cancelled. Once let go, its swap succeeds, installs the headset
  // and leaves the open slot empty, even though the track was marked failed in the meantime.
  release.set_value();
  auto first = first_done.get_future();
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_EQ(state->get_microphone_device()->name, "Headset Mic");
  EXPECT_FALSE(capture::mic_open_slot().load());
}

TEST_F(DeviceRoadTest, ASwapWhoseRecordingStopsDuringTheOpenDropsTheNewStream) {
  held = std::make_shared<HeldOpen>();
  std::promise<void> release;
  held->release = release.get_future().share();
  auto host = two_mic_host();
  start(host, "Desk Mic");
  auto state = manager->state();
  auto r = device_road();
  std::promise<util::Status> done;
  shell->runtime().spawn_task([&, r, state]() -> shell::Task<void> {
    auto swapping = r->do_mic_swap("Headset Mic", state);
    done.set_value(co_await std::move(swapping));
  });
  ASSERT_EQ(held->entered.get_future().wait_for(5s), std::future_status::ready);
  // Taken while the open is held, so that the swap finds the owner's slot empty when it comes back
  // to install its stream. Releasing first would let the swap win.
  auto stopped = owner->take_manager();
  release.set_value();
  auto swapped = done.get_future();
  ASSERT_EQ(swapped.wait_for(5s), std::future_status::ready);
  auto result = swapped.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Recording manager gone during hot-swap");
  // The new stream was opened but not installed. Its release may come after the swap has given its
  // result, so it is waited for; the first half of the condition covers the time before the stream
  // exists.
  ASSERT_TRUE(eventually([&] { return host->stream("mic2") && host->stream("mic2")->released(); }));
  // One stream, the system audio: the old microphone's was already taken down for the swap. The
  // recorded device still carries the old name, because that changes only with a swap that
  // succeeds.
  EXPECT_EQ(stopped->active_streams(), 1u);
  EXPECT_EQ(state->get_microphone_device()->name, "Desk Mic");
  // The owner no longer has this manager, so the stop() in TearDown would not end its streams.
  stopped->stop_streams_and_force_flush();
}

TEST_F(DeviceRoadTest, AFailedMicReopenFallsBackToTheNewDefaultInput) {
  auto host = two_mic_host();
  start(host, "Desk Mic");
  auto state = manager->state();
  // The device is removed and the default moved before the error is raised. Reopening by the old
  // name then finds nothing, and the fallback already has the headset to go to.
  host->remove_device("mic");
  host->set_default_input("mic2");
  host->stream("mic")->error({testing::StreamErrorKind::DeviceNotAvailable, "gone"});

  ASSERT_TRUE(eventually([&] { return !shell->events_named("mic-device-switched").empty(); }));
  EXPECT_EQ(events_named("mic-device-switched"), std::vector<std::string>{R"({"device_name":"Headset Mic"})"});
  EXPECT_EQ(state->get_microphone_device()->name, "Headset Mic");
  ASSERT_TRUE(host->stream("mic2"));
  EXPECT_TRUE(host->stream("mic2")->playing());
  // The monitor sees the old name vanish too; its fallback finds the microphone moved and does nothing more.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(shell->events_named("mic-device-switched").size(), 1u);
  EXPECT_TRUE(shell->events_named("mic-swap-failed").empty());
  auto restarting = events_named("recording-track-status");
  // A restarting status comes first: the track went through its own restart before the switch to
  // another device.
  ASSERT_FALSE(restarting.empty());
  EXPECT_NE(restarting[0].find(R"("state":"restarting")"), std::string::npos) << restarting[0];
}

TEST_F(DeviceRoadTest, AHangingSystemOpenTimesOutAndFailsTheTrack) {
  held = std::make_shared<HeldOpen>();
  std::promise<void> release;
  held->release = release.get_future().share();
  // Shortens the wait to 50 ms. The "5 s" in the messages below is fixed wording and does not
  // follow this limit.
  open_limit = 50ms;
  auto host = testing::desk_host();
  start(host);
  auto state = manager->state();
  util::testing::LogCapture logs;
  host->stream("tap")->error({testing::StreamErrorKind::BackendError, "tap broke"});

  ASSERT_EQ(held->entered.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return logs.count_containing("its reopen: StreamFailed") > 0; }));
  EXPECT_EQ(logs.count_containing("[TRACK] system open did not finish in 5 s: failing the track"), 1u);
  EXPECT_EQ(logs.count_containing("[TRACK] system reopen failed: system open did not finish in 5 s"), 1u);
  // Then StreamFailed, which finds the track failed already.
  EXPECT_EQ(logs.count_containing("already failed or waiting for its reopen: StreamFailed"), 1u);
  EXPECT_EQ(state->track_state(Track::System).first, static_cast<std::uint32_t>(SupervisorState::Failed));
  auto statuses = events_named("recording-track-status");
  // The restart and the failure, and nothing for the later StreamFailed, which meets a track that
  // has already failed.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_NE(statuses[0].find(R"("state":"restarting")"), std::string::npos);
  EXPECT_NE(statuses[1].find(R"("state":"failed","reason":"StreamOpenTimedOut")"), std::string::npos) << statuses[1];
  // The microphone goes on alone; a failed system track does not end the recording.
  EXPECT_EQ(manager->active_streams(), 1u);

  // The open that comes back late is dropped on its own thread and frees the slot.
  release.set_value();
  // The slot stays taken until the late open returns, even though its caller gave up long before.
  ASSERT_TRUE(eventually([&] { return !capture::system_open_slot().load(); }));
  ASSERT_TRUE(eventually([&] { return logs.count_containing("a timed-out stream open finished late") == 1; }));
  EXPECT_EQ(manager->active_streams(), 1u);
}

TEST_F(DeviceRoadTest, AStopDuringTheSystemReopenLeavesTheNewStreamUninstalled) {
  held = std::make_shared<HeldOpen>();
  std::promise<void> release;
  held->release = release.get_future().share();
  auto host = testing::desk_host();
  start(host);
  util::testing::LogCapture logs;
  // The open limit keeps its default here, so that the reopen ends because the manager is gone and
  // not because time ran out.
  host->stream("tap")->error({testing::StreamErrorKind::BackendError, "tap broke"});
  ASSERT_EQ(held->entered.get_future().wait_for(5s), std::future_status::ready);

  auto stopped = owner->take_manager();  // the stop takes the manager while the new tap opens
  release.set_value();
  ASSERT_TRUE(eventually([&] { return logs.count_containing("[TRACK] system reopen failed") > 0; }));
  EXPECT_EQ(logs.count_containing("[TRACK] system reopen failed: Recording manager gone during the system reopen"), 1u);
  // The microphone's stream. The broken tap was taken down for the reopen, and the new one was not
  // put in its place.
  EXPECT_EQ(stopped->active_streams(), 1u);
  // The new tap was built and then dropped: it leaves no registration behind.
  ASSERT_TRUE(eventually([&] { return host->stream("tap")->released(); }));
  // Ended here because the manager was taken from the owner, where TearDown would look for it.
  stopped->stop_streams_and_force_flush();
}

// The processor alone, on scripted services: which disconnects fail a track and which start a fallback.
TEST(DeviceEventProcessor, ReportsTheRecordedDeviceAndFallsBackForAnyVanishedMicrophone) {
  // `failed` is the track that must be reported as failed, empty for none; `fallbacks` are the
  // names that must be handed to the fallback.
  struct Case {
    const char* what;
    DeviceEvent event;
    bool live = true;
    bool asleep = false;
    std::optional<Track> failed;
    std::vector<std::string> fallbacks;
  };
  // The two rules differ. A track fails when the vanished name is the one recorded, so "Old Mic"
  // fails nothing, but it still starts a fallback as a microphone. A vanished output fails its
  // track and starts none. When capture is not live, or the recording is asleep, a disconnect does
  // neither.
  const Case cases[] = {
      {"recorded mic", DeviceEvent::disconnected("USB Mic", DeviceMonitorType::Microphone), true, false, Track::Mic,
       {"USB Mic"}},
      {"another mic name", DeviceEvent::disconnected("Old Mic", DeviceMonitorType::Microphone), true, false,
       std::nullopt, {"Old Mic"}},
      {"recorded output", DeviceEvent::disconnected("Speakers", DeviceMonitorType::SystemAudio), true, false,
       Track::System, {}},
      {"reconnect", DeviceEvent::reconnected("USB Mic", DeviceMonitorType::Microphone), true, false, std::nullopt, {}},
      {"not live", DeviceEvent::disconnected("USB Mic", DeviceMonitorType::Microphone), false, false, std::nullopt, {}},
      {"asleep", DeviceEvent::disconnected("USB Mic", DeviceMonitorType::Microphone), true, true, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // A new shell and state for each case, so that no error or event is carried over into the
    // next.
    auto shell = testing::session_shell();
    auto state = RecordingState::create();
    state->set_microphone_device(std::make_shared<devices::AudioDevice>(
        devices::AudioDevice{"USB Mic", devices::DeviceType::Input, "usb"}));
    state->set_system_device(std::make_shared<devices::AudioDevice>(
        devices::AudioDevice{"Speakers", devices::DeviceType::Output, "spk"}));
    std::vector<std::pair<AudioError, std::optional<Track>>> errors;
    state->set_error_callback([&](AudioError e, const ErrorOutcome& o) { errors.emplace_back(e, o.track); });
    state->start_recording();
    // Comes after start_recording(), since it is a running recording that the sleep pauses.
    if (c.asleep) {
      ASSERT_EQ(state->enter_sleep(std::chrono::system_clock::now()), SleepEntry::Paused);
    }

    // Both are shared because the fallback may still be running after the processor has returned;
    // its copies keep them alive.
    auto fallbacks = std::make_shared<std::vector<std::string>>();
    auto fallen_back = std::make_shared<std::promise<void>>();
    DeviceEventServices services;
    services.capture_live = [live = c.live] { return live; };
    services.current_state = [state] { return state; };
    services.fallback = [fallbacks, fallen_back](std::string name, std::shared_ptr<RecordingState>) -> shell::Task<FallbackResult> {
      fallbacks->push_back(name);
      fallen_back->set_value();
      co_return FallbackResult::Switched;
    };
    services.runtime = &shell->runtime();
    auto events = std::make_shared<shell::Channel<DeviceEvent>>();
    // The event is queued and the channel closed before the processor starts. It handles the one
    // event, finds the channel at its end and returns, which is what lets run_task finish.
    events->send(c.event);
    events->close();
    testing::run_task<bool>(*shell, [services, events]() -> shell::Task<bool> {
      co_await run_device_event_processor(services, events);
      co_return true;
    });
    // Waits only where a fallback is expected; in the other cases the promise is never set and the
    // wait would run its full 5 s.
    if (!c.fallbacks.empty()) {
      ASSERT_EQ(fallen_back->get_future().wait_for(5s), std::future_status::ready) << c.what;
    }
    EXPECT_EQ(*fallbacks, c.fallbacks) << c.what;
    if (c.failed) {
      ASSERT_EQ(errors.size(), 1u) << c.what;
      EXPECT_EQ(errors[0].first, AudioError::DeviceDisconnected) << c.what;
      EXPECT_EQ(errors[0].second, c.failed) << c.what;
    } else {
      EXPECT_TRUE(errors.empty()) << c.what;
    }
  }
}

// ---- A private PulseAudio daemon ------------------------------------------------------------------------------

std::string device_named(capture::AudioHost& host, const std::string& id) {
  auto devices = host.devices();
  // A failed listing, an unknown id and a device without a name all give an empty string, so the
  // caller checks for that before using the name.
  if (!devices) return {};
  for (const auto& d : *devices)
    if (d.id == id && d.name) return *d.name;
  return {};
}

// The index of the first line of `pactl list short {what}` whose field `column` is `field` (or contains it).
std::optional<std::string> index_where(const testing::PrivatePulseDaemon& daemon, const std::string& what,
                                       const std::string& field, std::size_t column, bool contains = false) {
  auto listed = daemon.pactl({"list", "short", what});
  if (!listed) return std::nullopt;
  std::istringstream lines(*listed);
  for (std::string line; std::getline(lines, line);) {
    // Looking for "rec_sink.monitor" in column 1 of the sources, a line that begins with 1, a tab
    // and rec_sink.monitor is cut into "1", "rec_sink.monitor" and the rest, and "1" is returned.
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
    // Lines too short to have the column are passed over, as indexing them would read past the
    // end.
    if (fields.size() <= column) continue;
    // A module's arguments stand together in one field, so a single source_name=... can only be
    // found as a part of it; names and indexes are compared whole, so that 1 does not match 11.
    if (contains ? fields[column].find(field) != std::string::npos : fields[column] == field) return fields[0];
  }
  return std::nullopt;
}

// What `pacmd kill-source-output` does, through a client of our own (pactl has no such command).
bool kill_source_output(std::uint32_t index) {
  namespace pulse = devices::pulse;
  auto connection = pulse::Connection::connect("Corvane Zyle test");
  if (!connection) return false;
  // Carries the result out of the C callback, which can have no captures and gets this struct as
  // its user pointer. It lives on the stack, so the function has to wait for the operation before
  // it returns.
  struct Done {
    const pulse::Connection* connection;
    int success = 0;
  } done{connection->get()};
  // Taken before the request is made and held through the wait, because a PulseAudio context must
  // not be used by two threads at once.
  pulse::Connection::Lock lock(**connection);
  auto* op = pa_context_kill_source_output(
      (*connection)->context(), index,
      [](pa_context*, int success, void* self) {
        auto* d = static_cast<Done*>(self);
        d->success = success;
        d->connection->signal();
      },
      &done);
  // Both are needed: the operation has to finish, and the server has to report that the kill
  // succeeded.
  return (*connection)->wait_for(op) && done.success;
}

TEST_F(DeviceRoadTest, OnAPrivateDaemonAVanishedMicFallsBackAndAKilledTapRecovers) {
  // Both microphones are remapped from the same null sink, so the module of one can be unloaded
  // while the other goes on working.
  testing::PrivatePulseDaemon daemon({"module-null-sink sink_name=rec_sink", "module-null-sink sink_name=mic_sink",
                                      "module-remap-source source_name=virtmic master=mic_sink.monitor "
                                      "source_properties=device.description=VirtMic",
                                      "module-remap-source source_name=spare_mic master=mic_sink.monitor "
                                      "source_properties=device.description=SpareMic"});
  if (!daemon.ready()) GTEST_SKIP() << "no private PulseAudio daemon";
  ASSERT_TRUE(daemon.pactl({"set-default-sink", "rec_sink"}));
  // The default is the spare, while the recording starts on virtmic by name. The fallback to the
  // default input thus has a different, living device to find.
  ASSERT_TRUE(daemon.pactl({"set-default-source", "spare_mic"}));
  auto connected = capture::PulseHost::connect();
  ASSERT_TRUE(connected) << connected.error();
  std::shared_ptr<capture::AudioHost> host = std::move(*connected);
  // The recording is started by the name shown to users and not by the server's id, so the names
  // are asked from the host.
  const auto virtmic = device_named(*host, "virtmic");
  const auto spare = device_named(*host, "spare_mic");
  ASSERT_FALSE(virtmic.empty());
  ASSERT_FALSE(spare.empty());
  start(host, virtmic);
  auto state = manager->state();
  ASSERT_EQ(state->get_microphone_device()->name, virtmic);
  ASSERT_EQ(manager->active_streams(), 2u);

  // Unloading virtmic's module ends its stream and its device; the recording goes on with the default input.
  auto module = index_where(daemon, "modules", "source_name=virtmic", 2, true);
  ASSERT_TRUE(module);
  ASSERT_TRUE(daemon.pactl({"unload-module", *module}));
  ASSERT_TRUE(eventually([&] { return !shell->events_named("mic-device-switched").empty(); }));
  std::this_thread::sleep_for(500ms);  // the monitor's own report of the vanished name comes and changes nothing
  EXPECT_EQ(events_named("mic-device-switched"),
            std::vector<std::string>{util::to_compact(util::OrderedJson{{"device_name", spare}})});
  EXPECT_EQ(state->get_microphone_device()->name, spare);

  // Killing the tap's source output: the system track restarts and recovers once the new tap delivers.
  shell->clear_events();
  // The tap is found in two steps: the index of the sink's monitor among the sources, then the
  // source output whose second field is that index. The microphone's own source output records
  // from another source and is not hit.
  auto monitor = index_where(daemon, "sources", "rec_sink.monitor", 1);
  ASSERT_TRUE(monitor);
  auto tap_output = index_where(daemon, "source-outputs", *monitor, 1);
  ASSERT_TRUE(tap_output);
  ASSERT_TRUE(kill_source_output(static_cast<std::uint32_t>(std::stoul(*tap_output))));
  ASSERT_TRUE(eventually([&] {
    for (const auto& s : events_named("recording-track-status"))
      if (s.find(R"("track":"system","state":"recovered")") != std::string::npos) return true;
    return false;
  }));
  // Only the system track's statuses: the microphone's own recovery after the swap may still arrive here.
  std::vector<std::string> statuses;
  for (const auto& status : events_named("recording-track-status"))
    if (status.find(R"("track":"system")") != std::string::npos) statuses.push_back(status);
  // At least the restart and the recovery; the last one is examined as the recovery, the first as
  // the restart.
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_NE(statuses[0].find(R"({"track":"system","state":"restarting")"), std::string::npos) << statuses[0];
  const auto& recovered = statuses.back();
  EXPECT_NE(recovered.find(R"("track":"system","state":"recovered")"), std::string::npos) << recovered;
  // The recovery has to come with a measured gap and not a null one.
  EXPECT_EQ(recovered.find(R"("gap_ms":null)"), std::string::npos) << recovered;
  EXPECT_EQ(manager->active_streams(), 2u);
  stop();  // while the daemon still runs
}

}  // namespace
}  // namespace corvane::audio::session
