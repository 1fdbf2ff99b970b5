/*
 * Checks how the gateway settings are read from and saved to gateway_config.json, using real files
 * in a temporary folder. The fixture isolates the home folder, so the read and write calls that
 * take no path land on the file named by file(). Results are compared as whole records and as
 * captured log lines, so a LogCapture has to exist before the call it observes. The last tests go
 * beneath and beyond that: to the write through a temporary file, and to concurrent changes made
 * under the config lock.
 */
#include "gateway/lifecycle/config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "gateway/fs.h"
#include "shell/runtime.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::gateway {
namespace {

namespace fs = std::filesystem;
using util::testing::LogCapture;
using util::testing::TempDir;

// The path starts from the CORVANE_SOURCE_DIR macro, so the golden file is found whatever folder
// the test is run from.
std::string golden(std::string_view name) {
  return util::testing::read_file(fs::path(CORVANE_SOURCE_DIR) / "src/gateway/tests/golden" / std::string(name));
}

class GatewayConfigTest : public ::testing::Test {
 protected:
  fs::path file() const { return tmp_.app_data() / "gateway_config.json"; }
  void write(std::string_view text) { util::testing::write_file(file(), text); }
  // Adds one for each line that is at Debug level and begins with the prefix. A line with the
  // right words at another level is not counted, so the tests pin the level too.
  std::size_t debug_lines(const LogCapture& logs, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& l : logs.lines()) n += l.level == util::LogLevel::Debug && l.message.starts_with(prefix);
    return n;
  }
  TempDir tmp_{"cz-gateway-config", TempDir::Home::Isolate};
};

TEST_F(GatewayConfigTest, KnownKeysAreReadAndEverythingElseKeepsItsDefaultWithoutALogLine) {
  struct Case {
    std::string text;
    GatewayConfig expected;
  };
  GatewayConfig enabled;
  enabled.enabled = true;
  // Ports 0 and 65535 are the two ends of the 16-bit range, so both have to be accepted as they
  // are. In the last case the record goes through to_file_text and back, which would show a field
  // lost on either side.
  GatewayConfig full{.lan_enabled = true, .port = 0, .tls_port = 65535, .remote_recording_prearmed = true,
                     .enabled = true, .webhooks_enabled = true, .deeplink_enabled = true, .lan_off = true,
                     .webhooks_off = true, .webhook_local_allowlist = {"127.0.0.1:9000", "nas.local:80"}};
  const Case cases[] = {
      {"{}", GatewayConfig{}},
      {R"({"enabled": true, "colour": 7})", enabled},
      {R"({"extra": {"deep": [1, null]}, "enabled": true})", enabled},
      {to_file_text(full), full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    // Created after the file is written, so only what the read logs is counted.
    LogCapture logs;
    EXPECT_EQ(read_gateway_config(), c.expected);
    EXPECT_EQ(debug_lines(logs, "gateway: "), 0u);
  }
}

TEST_F(GatewayConfigTest, AnythingWrongGivesTheWholeDefaultsWithOneDebugLineSayingWhy) {
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: no file
    std::string line;
  };
  // Both prefixes stop at the opening bracket. A case that adds nothing after it checks which step
  // failed but leaves the wording of the reason open.
  const std::string no_file = "gateway: no gateway_config.json (";
  const std::string bad = "gateway: failed to parse gateway_config.json (";
  // Many cases also set "enabled" to true, to show that good fields are dropped along with the bad
  // one: a port of 70000 exceeds 65535, and enabled then comes back false. Invalid UTF-8 counts as
  // a failed read, while a lone byte-order mark is valid UTF-8 and fails only in the parser.
  const Case cases[] = {
      {"missing", std::nullopt, no_file + "No such file or directory (os error 2)); using default (loopback)"},
      {"port twice", R"({"enabled": true, "port": 9000, "port": 9001})",
       bad + "duplicate field `port`"},
      {"port too large", R"({"enabled": true, "port": 70000})", bad + "invalid value: integer `70000`, expected u16"},
      {"negative port", R"({"port": -1})", bad},
      {"null switch", R"({"enabled": true, "lan_enabled": null})", bad + "invalid type: null, expected a boolean"},
      {"string switch", R"({"enabled": "true"})", bad},
      {"list of numbers", R"({"enabled": true, "webhook_local_allowlist": [1]})", bad},
      {"not an object", "[]", bad},
      {"trailing text", R"({"enabled": true} x)", bad},
      {"byte-order mark only", "\xEF\xBB\xBF", bad},
      {"invalid UTF-8", "{\"enabled\": true, \"x\": \"\xFF\"}", no_file + "stream did not contain valid UTF-8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the previous case, which the "missing" case depends on. Removing a file
    // that is not there only returns false.
    fs::remove(file());
    if (c.text) write(*c.text);
    LogCapture logs;
    EXPECT_EQ(read_gateway_config(), GatewayConfig{});
    // One count shows that a single gateway line was logged, the next that it is the expected one.
    EXPECT_EQ(debug_lines(logs, "gateway: "), 1u);
    EXPECT_EQ(debug_lines(logs, c.line), 1u) << (logs.lines().empty() ? "" : logs.lines().back().message);
  }
  // A folder where the file should be: the read fails like a missing file, and nothing is changed.
  fs::remove(file());
  fs::create_directories(file());
  LogCapture logs;
  EXPECT_EQ(read_gateway_config(), GatewayConfig{});
  EXPECT_EQ(debug_lines(logs, no_file + "not a regular file)"), 1u);
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(GatewayConfigTest, TheSavedDefaultsMatchTheGoldenAndReadBackTheSame) {
  LogCapture logs;
  ASSERT_TRUE(write_gateway_config(GatewayConfig{}));
  EXPECT_EQ(util::testing::read_file(file()), golden("gateway_config_default.json"));
  EXPECT_EQ(read_gateway_config(), GatewayConfig{});
  EXPECT_EQ(logs.count_containing("Gateway config saved successfully (enabled=false, lan_enabled=false, "
                                  "webhooks_enabled=false, deeplink_enabled=false)"),
            1u);
  // The folder was made owner-only, the file too, and no temporary file stays.
  EXPECT_EQ(util::testing::mode_of(tmp_.app_data()), 0700u);
  EXPECT_EQ(util::testing::mode_of(file()), 0600u);
  EXPECT_FALSE(fs::exists(tmp_.app_data() / "gateway_config.json.tmp"));
  // The compact form is the get_gateway_config answer.
  EXPECT_EQ(to_json(GatewayConfig{}).dump().find("{\"lan_enabled\":false,\"port\":8420,"), 0u);
}

TEST_F(GatewayConfigTest, AFolderAtTheTargetFailsTheRenameAndLeavesNoTemporaryFile) {
  // A regular file cannot be renamed onto a folder, so the write gets as far as its last step and
  // then has a finished temporary file to clean up.
  fs::create_directories(file());
  auto saved = write_config_to(file(), GatewayConfig{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Failed to finalize gateway config write: Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(tmp_.app_data() / "gateway_config.json.tmp"));
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(GatewayConfigTest, AFileInPlaceOfTheFolderFailsTheFolderStep) {
  // With a plain file where the configuration home belongs, the folder below it cannot be created.
  // Only the start of the message is compared, since the system's reason follows it.
  util::testing::write_file(tmp_.config_home(), "not a folder");
  auto saved = write_gateway_config(GatewayConfig{});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Failed to create config directory: ")) << saved.error();
}

TEST(GatewayAtomicWrite, TemporaryNamesKeyFilesAndPlantedLinks) {
  // The temporary name is the last path component plus ".tmp". A path ending in a slash has no
  // last component, and a name that is not UTF-8 is not used, so both fall back to "gateway.tmp"
  // plus ".tmp".
  EXPECT_EQ(temp_name_for("/a/gateway_config.json"), "gateway_config.json.tmp");
  EXPECT_EQ(temp_name_for("/a/b/"), "gateway.tmp.tmp");
  EXPECT_EQ(temp_name_for(std::string("/a/\xFF")), "gateway.tmp.tmp");

  TempDir tmp("cz-gateway-fs");
  const fs::path key = tmp / "gateway-key.pem";
  // A link planted at the temporary name is replaced, not followed: the file it points at stays as it was.
  const fs::path victim = tmp / "victim";
  util::testing::write_file(victim, "keep");
  fs::create_symlink(victim, tmp / "gateway-key.pem.tmp");
  ::umask(022);
  ASSERT_TRUE(atomic_write_with(key, "secret", owner_only));
  EXPECT_EQ(util::testing::read_file(key), "secret");
  EXPECT_EQ(util::testing::mode_of(key), 0600u);
  EXPECT_EQ(util::testing::read_file(victim), "keep");
  // symlink_status looks at the name itself and not at what it points to, so a leftover link would
  // be noticed even if it dangled.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "gateway-key.pem.tmp")));

  // A failing preparation step fails the write and removes the temporary file; the target is untouched.
  auto refused = atomic_write_with(key, "other", [](const fs::path&) { return util::fail("no"); });
  EXPECT_FALSE(refused);
  EXPECT_EQ(util::testing::read_file(key), "secret");
  EXPECT_FALSE(fs::exists(tmp / "gateway-key.pem.tmp"));
}

// Eight tasks on four workers each append one entry to the list they were handed. Without the
// lock, two could both start from an empty list, both save "h:0", and leave fewer than eight
// entries at the end.
TEST_F(GatewayConfigTest, ChangesUnderTheLockSeeEachOthersSavedRecord) {
  shell::Runtime runtime(4);
  std::atomic<int> done{0};
  std::promise<void> all;
  auto finished = all.get_future();
  for (int i = 0; i < 8; ++i) {
    runtime.spawn_task([&]() -> shell::Task<void> {
      // The record is taken by value, so it lives in the coroutine's frame across the sleep.
      auto change = [](GatewayConfig current, const ConfigSaver& save) -> shell::Task<util::Status> {
        current.webhook_local_allowlist.push_back("h:" + std::to_string(current.webhook_local_allowlist.size()));
        co_await shell::sleep_for(std::chrono::milliseconds(2));  // another change may try to run meanwhile
        co_return save(current);
      };
      auto status = co_await with_config_locked(change);
      EXPECT_TRUE(status);
      // The atomic increment gives the value 8 to exactly one task, so the promise is set once;
      // setting it twice would throw.
      if (++done == 8) all.set_value();
    });
  }
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(read_gateway_config().webhook_local_allowlist.size(), 8u);
  // A plain change answers its own value.
  std::promise<bool> seen;
  runtime.spawn_task([&]() -> shell::Task<void> {
    bool enabled = co_await with_config_locked([](GatewayConfig c, const ConfigSaver&) { return c.enabled; });
    seen.set_value(enabled);
  });
  // False is the default, and the eight changes before it saved the switch as they found it.
  EXPECT_FALSE(seen.get_future().get());
}

}  // namespace
}  // namespace corvane::gateway
