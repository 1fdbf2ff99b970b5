/*
 * Checks how the device catalog turns change events into numbered snapshots. An event starts a
 * debounce, then the catalog's thread reads the device list and a successful read publishes the
 * next generation. Most tests put in a fake reader that can be held, made to fail or told to
 * signal a change; its control block is shared between the test and the catalog's thread under one
 * mutex. One test uses a real PulseAudio daemon instead, and two check plain functions without
 * starting a catalog.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "audio/devices/device_catalog.h"
#include "audio/tests/pulse_daemon_fixture.h"

namespace corvane::audio::devices {
namespace {

using namespace std::chrono_literals;

// The catalog takes ownership of the reader, so everything a test needs to steer or observe lives
// in a shared Control that both sides keep.
class FakeReader final : public HalReader {
 public:
  struct Control {
    std::mutex mutex;
    // Used in both directions: the reader signals that a read has begun or ended, and the test
    // signals that hold was lifted.
    std::condition_variable changed;
    std::vector<CatalogEntry> entries;
    std::optional<std::string> error;
    bool hold = false;  // reads wait while set
    int reads = 0;
    bool in_read = false;
    std::function<void()> on_change;
  };
  explicit FakeReader(std::shared_ptr<Control> control) : c_(std::move(control)) {}
  util::Result<std::vector<CatalogEntry>> read() override {
    std::unique_lock lock(c_->mutex);
    // Announced before the wait, so a test can tell that a read is under way while it is being
    // held. The wait gives up the mutex, which lets the test clear hold.
    c_->in_read = true;
    c_->changed.notify_all();
    c_->changed.wait(lock, [&] { return !c_->hold; });
    c_->in_read = false;
    // Counted before the error is looked at, so a failing read also counts.
    ++c_->reads;
    c_->changed.notify_all();
    if (c_->error) return util::fail(*c_->error);
    return c_->entries;
  }
  void watch(std::function<void()> on_change) override {
    std::lock_guard lock(c_->mutex);
    c_->on_change = std::move(on_change);
  }

 private:
  std::shared_ptr<Control> c_;
};

struct Fixture {
  std::shared_ptr<FakeReader::Control> control = std::make_shared<FakeReader::Control>();
  std::shared_ptr<Catalog> catalog;

  explicit Fixture(std::chrono::milliseconds debounce = 30ms) {
    // The entries are in place before the catalog starts, because its thread may read them from
    // then on.
    control->entries = {{"mic", "Mic", DeviceType::Input, true, false, true, Transport::Usb},
                        {"sink", "Speakers", DeviceType::Output, true, false, true, Transport::BuiltIn}};
    catalog = *Catalog::start("test", std::make_unique<FakeReader>(control), debounce);
  }
  void event() {
    std::function<void()> notify;
    {
      std::lock_guard lock(control->mutex);
      // The callback is copied under the lock and called after it is released, so a callback that
      // leads back into the reader cannot deadlock on this mutex.
      notify = control->on_change;
    }
    ASSERT_TRUE(notify);
    notify();
  }
  // Polls up to 1000 times at 2 ms, so about two seconds at least before giving up. A higher
  // generation also passes, which is why tests that want an exact number compare it again after a
  // pause.
  bool wait_generation(std::uint64_t g) {
    for (int i = 0; i < 1000 && catalog->generation() < g; ++i) std::this_thread::sleep_for(2ms);
    return catalog->generation() >= g;
  }
};

TEST(DeviceCatalogThread, AnEarlyListWaitsForTheFirstBuildAndLiveEntriesAreListed) {
  Fixture f(60ms);
  f.control->entries.push_back({"gone", "Old Headset", DeviceType::Input, false, false, false, Transport::Bluetooth});
  // Inside the debounce: no snapshot yet, and a reader waits for it instead of answering an empty list.
  EXPECT_FALSE(f.catalog->has_snapshot());
  ASSERT_TRUE(f.catalog->first_built(5s));
  auto listed = f.catalog->list();
  ASSERT_TRUE(listed);
  // Three entries were given and two are listed: the old headset is left out.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "Mic");
  auto snapshot = f.catalog->snapshot();
  EXPECT_EQ(snapshot->generation, 1u);
  EXPECT_FALSE(snapshot->resolve("Old Headset", DeviceType::Input));  // not alive: never resolved
  EXPECT_EQ(snapshot->resolve("Mic", DeviceType::Input)->first, "mic");
  // A name resolves only together with its direction; "Mic" exists, but as an input.
  EXPECT_FALSE(snapshot->resolve("Mic", DeviceType::Output));
  auto ids = snapshot->default_ids();
  EXPECT_EQ(ids[0], "mic");
  EXPECT_EQ(ids[1], "sink");
  EXPECT_FALSE(ids[2] || ids[3]);
}

TEST(DeviceCatalogThread, ABurstOfEventsIsOneRebuildAndAnEventDuringARebuildIsExactlyOneMore) {
  Fixture f;
  ASSERT_TRUE(f.wait_generation(1));
  auto before = f.catalog->counters();
  f.event();
  f.event();
  f.event();
  ASSERT_TRUE(f.wait_generation(2));
  std::this_thread::sleep_for(100ms);  // more than the debounce: nothing further comes
  auto after = f.catalog->counters();
  EXPECT_EQ(f.catalog->generation(), 2u);
  // Each of the three events is counted, though the debounce folds them into one rebuild. Events
  // that arrive during the debounce do not count as queued, so the queue maximum stays 0.
  EXPECT_EQ(after.os_events - before.os_events, 3u);
  EXPECT_EQ(after.rebuilds - before.rebuilds, 1u);
  EXPECT_EQ(after.rebuilds_queued_max, 0u);

  // Hold the next read, request during it: one queued, one more rebuild after it.
  {
    std::lock_guard lock(f.control->mutex);
    f.control->hold = true;
  }
  f.event();
  {
    std::unique_lock lock(f.control->mutex);
    // The next event must fall inside the read. Sent earlier, it could join the first one in the
    // debounce, and the two would give one rebuild instead of two.
    ASSERT_TRUE(f.control->changed.wait_for(lock, 5s, [&] { return f.control->in_read; }));
  }
  f.event();
  {
    std::lock_guard lock(f.control->mutex);
    f.control->hold = false;
    f.control->changed.notify_all();
  }
  // The generation was 2; the held read publishes 3 and the event queued behind it publishes 4.
  // The pause that follows would expose a fifth.
  ASSERT_TRUE(f.wait_generation(4));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.catalog->generation(), 4u);
  EXPECT_EQ(f.catalog->counters().rebuilds_queued_max, 1u);
  EXPECT_EQ(f.catalog->counters().rebuilds_in_flight_max, 1u);
}

TEST(DeviceCatalogThread, AFailingReadKeepsTheGeneration) {
  Fixture f;
  ASSERT_TRUE(f.wait_generation(1));
  {
    std::lock_guard lock(f.control->mutex);
    f.control->error = "device list: server gone";
  }
  int reads_before = 0;
  {
    std::lock_guard lock(f.control->mutex);
    reads_before = f.control->reads;
  }
  f.event();
  for (int i = 0; i < 1000; ++i) {
    std::lock_guard lock(f.control->mutex);
    if (f.control->reads > reads_before) break;
    std::this_thread::sleep_for(2ms);
  }
  // The read count rises inside read(), before the catalog has handled the result, so it gets a
  // moment to update its counters.
  std::this_thread::sleep_for(20ms);
  auto line = f.catalog->counters_line();
  // The failed read counts as a rebuild, giving two with the first build, but the generation stays
  // at 1.
  EXPECT_EQ(line,
            "device_opens{source=catalog}=0 catalog_rebuilds_in_flight_max=1 catalog_rebuilds_queued_max=0 "
            "rebuilds=2 os_events=1 generation=1");
  // The list is still answered from the last good snapshot.
  ASSERT_TRUE(f.catalog->list());
}

TEST(DeviceCatalogThread, WithoutAProcessCatalogTheCountersSayOff) {
  EXPECT_EQ(process_counters_line(), "catalog=off");
  EXPECT_EQ(observer_snapshot(), nullptr);
}

TEST(DeviceCatalogThread, TheLegacyOrderPutsSpeakersLast) {
  std::vector<AudioDevice> devices = {{"Built-in Speakers", DeviceType::Output, "a"},
                                      {"Mic", DeviceType::Input, "b"},
                                      {"HDMI", DeviceType::Output, "c"},
                                      {"USB SPEAKERS", DeviceType::Output, "d"},
                                      {"Headset", DeviceType::Input, "e"}};
  // Inputs come first, then other outputs, then outputs with "speakers" in the name in any letter
  // case. Each group keeps its given order, so a, b, c, d, e becomes b, e, c, a, d.
  auto ordered = legacy_order(devices);
  std::vector<std::string> names;
  for (const auto& d : ordered) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Mic", "Headset", "HDMI", "Built-in Speakers", "USB SPEAKERS"}));
  EXPECT_EQ(ordered.back().device_type, DeviceType::Output);
}

TEST(DeviceCatalogThread, ANewSinkOnTheServerBecomesANewGeneration) {
  testing::PrivatePulseDaemon daemon({"module-null-sink sink_name=first_sink"});
  if (!daemon.ready()) GTEST_SKIP() << "no private PulseAudio daemon";
  auto catalog = Catalog::start("daemon", make_pulse_reader(), 10ms);
  ASSERT_TRUE(catalog);
  ASSERT_TRUE((*catalog)->first_built(5s));
  auto first = (*catalog)->snapshot();
  ASSERT_TRUE(daemon.pactl({"load-module", "module-null-sink", "sink_name=second_sink"}));
  std::shared_ptr<const CatalogSnapshot> latest = first;
  // Looks for the sink itself and not just for a newer generation, since a snapshot may be
  // published before the sink is in it. 500 rounds of 10 ms give it about five seconds.
  for (int i = 0; i < 500 && !latest->alive_entry("second_sink", DeviceType::Output); ++i) {
    latest = (*catalog)->wait_changed(latest->generation, 10ms);
  }
  ASSERT_TRUE(latest->alive_entry("second_sink", DeviceType::Output));
  EXPECT_GT(latest->generation, first->generation);
  EXPECT_GT((*catalog)->counters().os_events, 0u);
}

}  // namespace
}  // namespace corvane::audio::devices
