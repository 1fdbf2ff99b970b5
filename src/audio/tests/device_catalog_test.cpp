/*
 * Checks device listing against a live PulseAudio server, and the JSON form of a device list
 * without one. The tests that need the daemon skip unless CORVANE_TEST_PULSE is exactly "1". A
 * direct listing is checked against the devices the daemon is known to have and then serves as the
 * reference for a started catalogue, so both paths must agree on contents and order.
 */
#include "audio/devices/device_catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "util/testing/temp_dir.h"

namespace corvane::audio::devices {
namespace {

bool pulse_available() {
  const char* flag = std::getenv("CORVANE_TEST_PULSE");
  return flag && std::string(flag) == "1";
}

// The test daemon has two null sinks (rec_sink, mic_sink) and the remapped source virtmic.
void expect_test_daemon_devices(const std::vector<AudioDevice>& devices) {
  // Gives devices.end() for an unknown id, so the three lookups are asserted before they are
  // dereferenced.
  auto find = [&](std::string_view host_id) {
    return std::find_if(devices.begin(), devices.end(), [&](const AudioDevice& d) { return d.host_id == host_id; });
  };
  auto rec = find("rec_sink");
  auto mic = find("mic_sink");
  auto virtmic = find("virtmic");
  ASSERT_NE(rec, devices.end());
  ASSERT_NE(mic, devices.end());
  ASSERT_NE(virtmic, devices.end());
  EXPECT_EQ(rec->device_type, DeviceType::Output);
  EXPECT_EQ(mic->device_type, DeviceType::Output);
  EXPECT_EQ(virtmic->device_type, DeviceType::Input);
  // Monitors are the outputs' audio, not microphones.
  EXPECT_EQ(find("rec_sink.monitor"), devices.end());
  // Two sinks share the description "Null Output"; the names shown stay distinct.
  EXPECT_NE(rec->name, mic->name);
  // Inputs come first.
  EXPECT_LT(virtmic - devices.begin(), rec - devices.begin());
}

TEST(PulseDevices, LegacyListingAndCatalogueListTheTestDaemonsDevices) {
  if (!pulse_available()) GTEST_SKIP() << "no test PulseAudio daemon (CORVANE_TEST_PULSE)";
  auto listed = list_audio_devices_blocking();
  ASSERT_TRUE(listed) << listed.error();
  expect_test_daemon_devices(*listed);

  auto catalog = Catalog::start("test", make_pulse_reader(), std::chrono::milliseconds(10));
  ASSERT_TRUE(catalog) << catalog.error();
  // The snapshot is read only after the first build is reported, for which 5 s are allowed.
  ASSERT_TRUE((*catalog)->first_built(std::chrono::seconds(5)));
  auto snapshot = (*catalog)->list();
  ASSERT_TRUE(snapshot) << snapshot.error();
  // Compares element by element, so the order counts too; legacy_order first brings the snapshot
  // into the listing's order.
  EXPECT_EQ(legacy_order(*snapshot), *listed);
  (*catalog)->request_resync();
  EXPECT_FALSE((*catalog)->closed());
}

TEST(PulseDevices, MicrophoneCheckCapturesFromTheDefaultSource) {
  if (!pulse_available()) GTEST_SKIP() << "no test PulseAudio daemon (CORVANE_TEST_PULSE)";
  auto status = trigger_audio_permission();
  EXPECT_TRUE(status) << status.error();
}

TEST(PulseDevices, AnUnreachableServerIsAnError) {
  util::testing::ScopedEnv env;
  // Must come before the listing and the catalogue, as the PulseAudio client takes its server from
  // this variable.
  env.set("PULSE_SERVER", "unix:/nonexistent/corvane-no-pulse");
  auto listed = list_audio_devices_blocking();
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().find("Failed to connect to PulseAudio"), std::string::npos) << listed.error();
  // The catalogue keeps trying; its failed reads keep generation 0.
  auto catalog = Catalog::start("unreachable", make_pulse_reader(), std::chrono::milliseconds(1));
  // Starting succeeds even with no server; the failure shows in first_built, still false after 100
  // ms.
  ASSERT_TRUE(catalog);
  EXPECT_FALSE((*catalog)->first_built(std::chrono::milliseconds(100)));
  EXPECT_EQ((*catalog)->counters().device_opens, 1u);
}

TEST(AudioDeviceJson, NameThenDeviceType) {
  std::vector<AudioDevice> devices = {{"Mic", DeviceType::Input, "a"}, {"Speakers", DeviceType::Output, "b"}};
  // The host ids "a" and "b" do not appear in the JSON.
  EXPECT_EQ(util::to_compact(to_json(devices)),
            R"([{"name":"Mic","device_type":"Input"},{"name":"Speakers","device_type":"Output"}])");
}

}  // namespace
}  // namespace corvane::audio::devices
