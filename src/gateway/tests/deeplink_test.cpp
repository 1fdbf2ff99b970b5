/*
 * Follows deep links on a headless shell from their arrival to the page event, window change or
 * log line they end in. Routing finishes on other threads, so its outcomes are awaited with
 * eventually, while parked links and rejected ones are checked straight after the call. Until the
 * frontend drains them, recognised links are both routed and parked, so the drain announces them a
 * second time. The gate that limits window raises is shared by the process and is reset around
 * each fixture test. The remaining tests check that gate with made-up times and the scheme
 * registration with a fake program.
 */
#include "gateway/deeplink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "gateway/commands.h"
#include "gateway/lifecycle/config.h"
#include "gateway/tests/command_shell_support.h"
#include "gateway/tests/poll_support.h"
#include "shell/headless/headless_shell.h"
#include "util/testing/fake_program.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::gateway::deeplink {
namespace {

using namespace std::chrono_literals;

using gateway::testing::eventually;

// How long a condition the routed links make true on other threads is waited for.
constexpr std::chrono::seconds kLinkWait{30};

class DeepLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A raise left over from an earlier test would turn the first raise of this one into a nudge
    // or a skip.
    external_raise_gate().reset();
    shell::HeadlessOptions options;
    options.windows.push_back(shell::WindowConfig{.label = "main"});
    // The list is empty unless a derived fixture filled it in its constructor, which runs before
    // SetUp.
    options.launch_deep_links = launch_links_;
    shell_.emplace(tmp_.path(), gateway_commands(), std::move(options));
    park_launch_links(app());
  }
  void TearDown() override {
    // The shell goes first, so a raise made while it was still alive is wiped by the reset that
    // follows.
    shell_.reset();
    external_raise_gate().reset();
  }
  // Starts from a default record and replaces the whole file, so settings not named here return to
  // their defaults. Links routed afterwards are judged by the new values.
  void switches(bool deeplinks, bool api) {
    GatewayConfig config;
    config.deeplink_enabled = deeplinks;
    config.enabled = api;
    ASSERT_TRUE(write_gateway_config(config));
  }
  // Not part of SetUp, so that a test can route links while no database is open.
  void open_database() { (void)shell_->open_database(); }
  shell::HeadlessShell& app() { return **shell_; }
  void hide_main() { ASSERT_TRUE(app().window("main")->hide()); }
  // Only for events whose payload is a string; get throws on another type.
  std::vector<std::string> payloads(std::string_view event) {
    std::vector<std::string> out;
    for (const auto& e : app().events_named(event)) out.push_back(e.payload.get<std::string>());
    return out;
  }
  // The list is copied while the mutex is held, so the caller compares a stable snapshot.
  std::vector<std::string> parked() {
    auto links = app().state().try_get<LaunchDeepLinks>();
    std::lock_guard lock(links->mutex);
    return links->urls;
  }

  util::testing::TempDir tmp_{"cz-deeplink", util::testing::TempDir::Home::Isolate};
  // Lives from the construction of the fixture, so it also catches the parking line that SetUp
  // causes.
  util::testing::LogCapture logs_;
  std::vector<std::string> launch_links_;
  std::optional<testing::CommandShell> shell_;
};

TEST_F(DeepLinkTest, ARecordLinkAsksThePageAndRaisesTheWindowOnlyWithBothSwitchesOn) {
  open_database();
  switches(true, false);
  hide_main();
  route_urls(app(), {"corvanezyle://record/start"});
  // Waiting for the refusal first gives the two checks below their meaning: made at once, they
  // would pass simply because the link had not been handled yet.
  ASSERT_TRUE(eventually([&] { return logs_.count_containing("record 'start' refused") == 1; }, kLinkWait));
  EXPECT_TRUE(app().events_named(RECORD_REQUEST_EVENT).empty());
  EXPECT_FALSE(app().window_record("main")->visible);

  switches(true, true);
  // The doubled slash is tolerated, and the action handed to the page is still "stop".
  route_urls(app(), {"corvanezyle://record//stop"});
  ASSERT_TRUE(eventually([&] { return !payloads(RECORD_REQUEST_EVENT).empty(); }, kLinkWait));
  EXPECT_EQ(payloads(RECORD_REQUEST_EVENT), std::vector<std::string>{"stop"});
  // Awaited separately from the event, since the window may be raised after the page has been
  // told.
  ASSERT_TRUE(eventually([&] { return app().window_record("main")->focused; }, kLinkWait));
  EXPECT_TRUE(app().window_record("main")->visible);
}

// A record link needs the database and is refused here although both switches are on. Meeting
// links do not: other tests announce them without opening one, so here the switch alone stops the
// second link.
TEST_F(DeepLinkTest, WithoutTheDatabaseOrWithDeepLinksOffNothingIsAnnounced) {
  switches(true, true);
  route_urls(app(), {"corvanezyle://record/start"});
  ASSERT_TRUE(eventually([&] { return logs_.count_containing("record 'start' refused") == 1; }, kLinkWait));
  switches(false, true);
  route_urls(app(), {"corvanezyle://meeting/m1"});
  ASSERT_TRUE(eventually([&] {
    return logs_.count_containing("deep-link: open-meeting refused - deep links are off (Settings > Integrations)") == 1;
  }, kLinkWait));
  EXPECT_TRUE(app().events().empty());
}

TEST_F(DeepLinkTest, UnusableLinksAreLoggedWithoutTheirContent) {
  switches(true, true);
  const std::string prefix = "corvanezyle://meeting/";
  // The prefix has 22 characters, so 4075 more make 4097 bytes, one over the limit.
  const std::string oversized = prefix + std::string(4097 - prefix.size(), 'x');
  // Three links fail under the app's own scheme: no id, an empty id, and "Record" with a capital
  // letter. The last link is usable, and its id reaches the page as written, with %20 not decoded.
  route_urls(app(), {"corvanezyle://meeting", "corvanezyle://meeting/", "corvanezyle://Record/stop",
                       "https://secret.example/token", oversized, "corvanezyle://meeting/a%20b"});
  EXPECT_EQ(logs_.count_containing("deep-link: ignoring unrecognized url (scheme=corvanezyle)"), 3u);
  EXPECT_EQ(logs_.count_containing("deep-link: ignoring unrecognized url (scheme=https)"), 1u);
  EXPECT_EQ(logs_.count_containing("deep-link: ignoring an oversized url (4097 bytes, limit 4096)"), 1u);
  EXPECT_EQ(logs_.count_containing("secret.example"), 0u);
  ASSERT_TRUE(eventually([&] { return !payloads(OPEN_MEETING_EVENT).empty(); }, kLinkWait));
  EXPECT_EQ(payloads(OPEN_MEETING_EVENT), std::vector<std::string>{"a%20b"});
}

TEST_F(DeepLinkTest, LinksBeforeTheDrainAreParkedUpToEightAndDrainedOnce) {
  switches(true, true);
  std::vector<std::string> links;
  for (int i = 0; i < 10; ++i) links.push_back("corvanezyle://meeting/m" + std::to_string(i));
  // The repeated link is routed twice but parked once, and the unrecognised one is not parked at
  // all.
  route_urls(app(), {links[0], links[0], "corvanezyle://nothing/x"});
  route_urls(app(), std::vector<std::string>(links.begin() + 1, links.end()));
  // m0 to m7 fill the eight places; m8 and m9 are routed but not held, which gives the two log
  // lines below.
  EXPECT_EQ(parked(), std::vector<std::string>(links.begin(), links.begin() + 8));
  EXPECT_EQ(logs_.count_containing("deep-link: App hold is full, not holding another url"), 2u);
  // Two events for m0 from the first call and nine for m1 to m9 from the second.
  ASSERT_TRUE(eventually([&] { return payloads(OPEN_MEETING_EVENT).size() == 11; }, kLinkWait));

  auto drained = app().invoke("deeplink_drain_launch_links", {{"channel", "app"}});
  ASSERT_TRUE(drained) << drained.error().dump();
  EXPECT_TRUE(drained->is_null());
  EXPECT_EQ(logs_.count_containing("deep-link: routing 8 parked App launch url(s)"), 1u);
  // The 11 events so far plus the 8 parked links.
  ASSERT_TRUE(eventually([&] { return payloads(OPEN_MEETING_EVENT).size() == 19; }, kLinkWait));
  EXPECT_TRUE(parked().empty());

  // Drained once: later links are only routed, and a second drain has nothing to route.
  route_urls(app(), {links[0]});
  EXPECT_TRUE(parked().empty());
  ASSERT_TRUE(app().invoke("deeplink_drain_launch_links", {{"channel", "app"}}));
  ASSERT_TRUE(eventually([&] { return payloads(OPEN_MEETING_EVENT).size() == 20; }, kLinkWait));
  // The text fits both the parking line and the routing line, so a count of one also shows that
  // SetUp logged no parking for an empty list.
  EXPECT_EQ(logs_.count_containing("launch url(s)"), 1u);
  EXPECT_FALSE(app().invoke("deeplink_drain_launch_links", {{"channel", "web"}}));
}

class LaunchLinksTest : public DeepLinkTest {
 protected:
  LaunchLinksTest() { launch_links_ = {"corvanezyle://meeting/l1", "corvanezyle://unknown", "corvanezyle://meeting/l1"}; }
};

TEST_F(LaunchLinksTest, LaunchLinksAreParkedWholeUntilTheDrain) {
  // Unlike links that arrive later, launch links are held unfiltered, with the duplicate and the
  // unrecognised one. They are sorted out only by the drain, which gives two events and one
  // ignored link.
  EXPECT_EQ(parked(), launch_links_);
  EXPECT_EQ(logs_.count_containing("deep-link: parking 3 launch url(s) for the frontend"), 1u);
  switches(true, true);
  ASSERT_TRUE(app().invoke("deeplink_drain_launch_links", {{"channel", "app"}}));
  ASSERT_TRUE(eventually([&] { return payloads(OPEN_MEETING_EVENT).size() == 2; }, kLinkWait));
  EXPECT_EQ(logs_.count_containing("deep-link: ignoring unrecognized url (scheme=corvanezyle)"), 1u);
}

// The quiet period is 10 seconds and runs from the latest link, even a skipped one. The link at
// 14000 comes 10000 ms after the one at 4000 and raises again; 25999 is 9999 ms after 16000 and is
// skipped; 35999 is exactly 10000 ms later and raises.
TEST(RaiseGate, OneRaiseThenOneNudgePerQuietPeriodFromTheLatestLink) {
  ExternalRaiseGate gate;
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  struct Step {
    std::chrono::milliseconds at;
    RaiseDecision decision;
  };
  const std::vector<Step> steps{
      {0ms, RaiseDecision::Raise},     {2000ms, RaiseDecision::Nudge}, {4000ms, RaiseDecision::Skip},
      {14000ms, RaiseDecision::Raise}, {16000ms, RaiseDecision::Nudge}, {25999ms, RaiseDecision::Skip},
      {35999ms, RaiseDecision::Raise},
  };
  for (const auto& step : steps) EXPECT_EQ(gate.decide(start + step.at), step.decision) << step.at.count();
  gate.reset();
  // Only 1 ms after a raise this would be a nudge, so the answer shows that the reset forgot the
  // earlier links.
  EXPECT_EQ(gate.decide(start + 36000ms), RaiseDecision::Raise);
}

TEST_F(DeepLinkTest, ANudgeRaisesAHiddenWindowAndOtherwiseAsksForAttention) {
  // The window is visible here, so the nudge asks for attention and leaves it at that. The skip
  // adds no second request, yet both log the same line.
  surface_for_external_request(app(), RaiseDecision::Nudge);
  EXPECT_EQ(app().window_record("main")->attention_requests, 1);
  surface_for_external_request(app(), RaiseDecision::Skip);
  EXPECT_EQ(app().window_record("main")->attention_requests, 1);
  EXPECT_EQ(logs_.count_containing("window raise skipped (another link within the quiet period)"), 2u);

  hide_main();
  surface_for_external_request(app(), RaiseDecision::Nudge);
  EXPECT_TRUE(app().window_record("main")->visible);
  EXPECT_TRUE(app().window_record("main")->focused);
  EXPECT_EQ(app().window_record("main")->attention_requests, 1);
}

TEST(SchemeRegistration, RunsXdgMimeOnlyWhenTheDesktopEntryIsInstalled) {
  util::testing::TempDir tmp("cz-scheme");
  const auto record = tmp / "args.txt";
  util::testing::write_argument_recorder(tmp / "bin", "xdg-mime", record);
  util::testing::ScopedEnv env;
  // PATH holds only the folder of the recorder, so a real xdg-mime on the machine cannot be run.
  env.set("PATH", (tmp / "bin").string());
  const auto apps = tmp / "applications";
  std::filesystem::create_directories(apps);

  auto missing = register_scheme({apps});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "com.corvane.zyle.desktop is not installed in any applications folder");
  // The recorder has written nothing, so the program was not started.
  EXPECT_FALSE(std::filesystem::exists(record));

  // The stream is a temporary, closed at the end of this statement, so the entry is complete
  // before the search for it.
  std::ofstream(apps / "com.corvane.zyle.desktop") << "[Desktop Entry]\n";
  // The first folder does not exist; the search passes over it and finds the entry in the second.
  ASSERT_TRUE(register_scheme({tmp / "elsewhere", apps}));
  EXPECT_EQ(util::testing::recorded_arguments(record),
            (std::vector<std::string>{"default", "com.corvane.zyle.desktop", "x-scheme-handler/corvanezyle"}));
}

}  // namespace
}  // namespace corvane::gateway::deeplink
