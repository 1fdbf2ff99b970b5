// From recording streams to applications: the names a stream carries, the process-table road, folding,
// filtering, duplicates, and the per-process cache on a scripted process table and clock.
#include "detection/app_resolver.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

#include "detection/process_table.h"
#include "util/testing/log_capture.h"

namespace corvane::detection {
namespace {

using namespace std::chrono_literals;

class FakeProcessTable final : public ProcessTable {
 public:
  struct Process {
    std::string name;
    std::optional<std::uint64_t> start;
  };
  std::map<std::int32_t, Process> processes;
  int name_queries = 0;

  std::optional<std::string> process_name(std::int32_t pid) override {
    ++name_queries;
    auto it = processes.find(pid);
    if (it == processes.end()) return std::nullopt;
    return it->second.name;
  }
  std::optional<std::uint64_t> process_start_time(std::int32_t pid) override {
    auto it = processes.find(pid);
    if (it == processes.end()) return std::nullopt;
    return it->second.start;
  }
};

class AppResolverTest : public ::testing::Test {
 protected:
  AppResolverTest() : table(std::make_shared<FakeProcessTable>()), resolver(table, [this] { return now; }) {}

  std::vector<DetectedApp> resolve(const std::vector<MicStream>& streams, const std::vector<std::string>& patterns = {}) {
    return resolver.resolve(streams, patterns);
  }

  std::chrono::steady_clock::time_point now{};
  std::shared_ptr<FakeProcessTable> table;
  AppResolver resolver;
};

MicStream stream(std::int32_t pid, std::optional<std::string> id, std::optional<std::string> binary,
                 std::optional<std::string> name) {
  return {pid, std::move(id), std::move(binary), std::move(name)};
}

TEST_F(AppResolverTest, AStreamNamesItsApplicationByItsProperties) {
  struct Case {
    MicStream stream;
    DetectedApp app;
  };
  const Case cases[] = {
      {stream(101, "org.example.Meet", "meet-bin", "Meet"), {"org.example.Meet", "Meet", {}}},
      {stream(102, std::nullopt, "meet-bin", "Meet"), {"meet-bin", "Meet", {}}},
      {stream(103, std::nullopt, "meet-bin", std::nullopt), {"meet-bin", "meet-bin", {}}},
      {stream(104, "org.example.Call", std::nullopt, std::nullopt), {"org.example.Call", "Unknown App (104)", {}}},
      {stream(105, "", "", "Call"), {"unknown.pid.105", "Call", {}}},
      {stream(106, "com.google.Chrome.helper.renderer", "chrome", "Chrome Helper"),
       {"com.google.Chrome", "Google Chrome", {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve({c.stream}), std::vector<DetectedApp>{c.app}) << c.app.bundle_id;
  }
}

TEST_F(AppResolverTest, AStreamNamingNothingTakesTheProcessTableRoad) {
  table->processes[201] = {"Zoom Helper", 1000};
  table->processes[202] = {"Zoom", 1000};
  table->processes[203] = {"pw-record", 1000};
  auto apps = resolve({stream(201, {}, {}, {}), stream(202, {}, {}, {}), stream(203, {}, {}, {}),
                       stream(204, {}, {}, {})});
  EXPECT_EQ(apps, (std::vector<DetectedApp>{{"us.zoom.xos", "Zoom", {}}}));
  // The processes without a parent (and the one that is gone) are remembered as unresolvable: no second look-up.
  EXPECT_EQ(resolver.cached_entries(), 4u);
  const int queries = table->name_queries;
  EXPECT_EQ(resolve({stream(202, {}, {}, {}), stream(203, {}, {}, {}), stream(204, {}, {}, {})}),
            std::vector<DetectedApp>{});
  EXPECT_EQ(table->name_queries, queries);
}

TEST_F(AppResolverTest, OwnIgnoredAndDuplicateApplicationsAreDropped) {
  auto apps = resolve({stream(301, "com.google.Chrome.helper", {}, "A"), stream(302, "org.example.Meet", {}, "Meet"),
                       stream(303, "com.google.Chrome.helper.gpu", {}, "B"), stream(304, {}, "corvane-zyle", "Corvane Zyle"),
                       stream(305, "com.obsproject.obs-studio", {}, "OBS")},
                      {"obs"});
  EXPECT_EQ(apps, (std::vector<DetectedApp>{{"com.google.Chrome", "Google Chrome", {}},
                                            {"org.example.Meet", "Meet", {}}}));
  // Neither the own process nor the ignored one is remembered, so a changed list applies at once.
  EXPECT_EQ(resolver.cached_entries(), 3u);
  EXPECT_EQ(resolve({stream(305, "com.obsproject.obs-studio", {}, "OBS")}).size(), 1u);
  // A remembered application is filtered again on every poll.
  EXPECT_TRUE(resolve({stream(302, "org.example.Meet", {}, "Meet")}, {"MEET"}).empty());
}

TEST_F(AppResolverTest, TheCacheAnswersUntilThePidIsReusedOrTheEntryExpires) {
  table->processes[401] = {"Zoom Helper", 1000};
  ASSERT_EQ(resolve({stream(401, {}, {}, {})}).size(), 1u);
  int queries = table->name_queries;

  now += 30s;
  ASSERT_EQ(resolve({stream(401, {}, {}, {})}).size(), 1u);
  EXPECT_EQ(table->name_queries, queries);  // answered from the cache

  // Another process took the id within the minute: its start time differs, so it is looked up afresh.
  table->processes[401] = {"pw-record", 1010};
  now += 10s;
  EXPECT_TRUE(resolve({stream(401, {}, {}, {})}).empty());
  EXPECT_EQ(table->name_queries, queries + 1);

  // An entry older than a minute is looked up afresh, and expired entries are swept.
  table->processes[402] = {"Zoom Helper", 1000};
  ASSERT_EQ(resolve({stream(402, {}, {}, {})}).size(), 1u);
  queries = table->name_queries;
  now += 61s;
  ASSERT_EQ(resolve({stream(402, {}, {}, {})}).size(), 1u);
  EXPECT_EQ(table->name_queries, queries + 1);
  EXPECT_EQ(resolver.cached_entries(), 1u);  // 401's entry has gone

  resolver.clear();
  EXPECT_EQ(resolver.cached_entries(), 0u);
}

TEST(ProcessTable, TheStartTimeComesFromFieldTwentyTwoAndTheBootTime) {
  // A name holding spaces and parentheses; field 22 is 500 ticks.
  const std::string stat = "42 (a) b (c)) S 1 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 500 1000 10 18446744073709551615";
  EXPECT_EQ(start_time_from_stat(stat, 1'700'000'000, 100), 1'700'000'005u);
  EXPECT_EQ(start_time_from_stat("42 (x) S 1", 1, 100), std::nullopt);
  EXPECT_EQ(start_time_from_stat("no parenthesis", 1, 100), std::nullopt);

  LinuxProcessTable linux_table;
  const auto self = static_cast<std::int32_t>(::getpid());
  auto name = linux_table.process_name(self);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, std::string("detection_tests").substr(0, 15));
  auto start = linux_table.process_start_time(self);
  ASSERT_TRUE(start);
  EXPECT_EQ(linux_table.process_start_time(self), start);
  EXPECT_EQ(linux_table.process_name(-1), std::nullopt);
  EXPECT_EQ(linux_table.process_start_time(0), std::nullopt);
}

}  // namespace
}  // namespace corvane::detection
