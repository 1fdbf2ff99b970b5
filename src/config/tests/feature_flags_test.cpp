/*
 * Checks how feature flags are resolved from ranked sources: platform policy, enterprise provider,
 * environment, local file, then the built-in default. A candidate with an invalid value leaves a
 * warning and the next source in rank decides. Most tests call load_from with lookups backed by
 * the fixture's maps, so they don't depend on the real environment; the last one goes through
 * load() and real variables. The policy file reader is tested by itself, since ownership and
 * permissions decide there whether the content is used at all.
 */
#include "config/feature_flags.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::config::feature_flags {
namespace {

namespace fs = std::filesystem;

// Log messages are filtered by this target, so lines logged by other modules don't disturb the
// counts.
constexpr std::string_view kFlagsTarget = "corvane::config::feature_flags";

struct FeatureFlagsTest : ::testing::Test {
  util::testing::TempDir tmp{"flags"};
  // Members are initialised in declaration order, so tmp has to stay above dir.
  const fs::path dir = tmp.path();
  util::testing::LogCapture logs;
  std::map<std::string, std::string> env;
  std::map<FlagName, RawValue> policy;

  std::vector<std::string> info_lines() const { return logs.messages(util::LogLevel::Info, kFlagsTarget); }
  std::vector<std::string> warn_lines() const { return logs.messages(util::LogLevel::Warn, kFlagsTarget); }

  // Replaces any earlier content. The stream is a temporary that closes at the end of its
  // statement, so the text is on disk before the path is returned.
  fs::path write_local(const std::string& text) {
    auto file = dir / "feature_flags.json";
    std::ofstream(file) << text;
    return file;
  }

  // The lookups capture the fixture and read env and policy when called, so changes made after
  // this call still take effect. The returned object must not outlive the fixture.
  FlagSources sources() {
    FlagSources s;
    s.env_value = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      // An absent variable is reported as no value, which is different from one set to empty text.
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.platform_policy_value = [this](FlagName flag) -> std::optional<RawValue> {
      auto it = policy.find(flag);
      if (it == policy.end()) return std::nullopt;
      return it->second;
    };
    return s;
  }

  // Without an argument this still passes the usual path, whether or not a file exists there. To
  // run with no local file source at all, call load_from with nullopt instead.
  FlagSet resolve(std::optional<fs::path> local = std::nullopt) {
    return load_from(sources(), local ? local : std::optional<fs::path>(dir / "feature_flags.json"));
  }
};

TEST_F(FeatureFlagsTest, NoSourcesGiveDefaultsWithoutWarningsOrStartLine) {
  auto set = resolve();
  ASSERT_EQ(set.effective.entries().size(), FLAG_COUNT);
  // Entries are stored in the order of the enum, one per flag, so the position equals the numeric
  // value of the name.
  for (std::size_t i = 0; i < FLAG_COUNT; ++i) {
    const auto& entry = set.effective.entries()[i];
    EXPECT_EQ(entry.name, static_cast<FlagName>(i));
    EXPECT_EQ(entry.source, FlagSource::Default);
    EXPECT_EQ(entry.value, flag_default(entry.name));
  }
  EXPECT_TRUE(set.warnings.empty());
  EXPECT_TRUE(set.effective.non_default().empty());
  // With all values at their defaults no line is logged.
  log_flags_line(set.effective);
  EXPECT_TRUE(info_lines().empty());
  EXPECT_EQ(set.effective.get_number(FlagName::LiveQueueBoundSeconds), 45.0);
  EXPECT_EQ(set.effective.get_word(FlagName::EngineHost), "sidecar");
  EXPECT_FALSE(set.effective.get_bool(FlagName::TruthWriter));
}

TEST_F(FeatureFlagsTest, EnvironmentTextIsTrimmedAndLowerCasedAndShownInTheStartLine) {
  env["CORVANE_FLAG_ENGINE_HOST"] = " In-Process ";
  auto local = write_local(R"({"flags": {"live_queue_bound_seconds": 30, "truth_rescue": true}})");
  auto set = resolve(local);
  const auto* entry = set.effective.find(FlagName::EngineHost);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->value, RawValue(std::string("in-process")));
  EXPECT_EQ(entry->source, FlagSource::EnvOverride);
  // truth_rescue=true from the file equals its default, so it shows neither in non_default nor in the line.
  EXPECT_EQ(set.effective.find(FlagName::TruthRescue)->source, FlagSource::LocalFile);
  // The source alone doesn't put a flag in this list; its value must differ from the default. The
  // start line below shows the same flags in the same order.
  EXPECT_EQ((std::vector<std::pair<FlagName, FlagSource>>{{FlagName::LiveQueueBoundSeconds, FlagSource::LocalFile},
                                                          {FlagName::EngineHost, FlagSource::EnvOverride}}),
            set.effective.non_default());
  log_flags_line(set.effective);
  ASSERT_EQ(info_lines().size(), 1u);
  // The stored number is a floating-point value, but this line prints it as 30 without decimals,
  // whereas the warnings print forms such as Number(2.0).
  EXPECT_EQ(info_lines()[0], "[FLAGS] live_queue_bound_seconds=30 (local_file) engine_host=in-process (env_override)");
}

TEST_F(FeatureFlagsTest, ManagedPolicyBeatsEnvironmentAndFile) {
  // The three sources carry different numbers, 30, 60 and 10, so the value itself shows which one
  // won. Valid values that lose cause no warning.
  policy[FlagName::LiveQueueBoundSeconds] = 30.0;
  env["CORVANE_FLAG_LIVE_QUEUE_BOUND_SECONDS"] = "60";
  auto set = resolve(write_local(R"({"flags": {"live_queue_bound_seconds": 10}})"));
  const auto* entry = set.effective.find(FlagName::LiveQueueBoundSeconds);
  EXPECT_EQ(entry->value, RawValue(30.0));
  EXPECT_EQ(entry->source, FlagSource::ManagedPolicy);
  EXPECT_TRUE(set.warnings.empty());

  // An enterprise provider comes after the policy and before the environment.
  struct Provider : EnterpriseProvider {
    std::optional<RawValue> value(FlagName flag) const override {
      // The provider answers for two flags with the text "0". For the queue bound the policy has
      // already decided; for cpu_check there is no higher source, so the text is converted and
      // gives false.
      if (flag == FlagName::LiveQueueBoundSeconds || flag == FlagName::CpuCheck) return RawValue(std::string("0"));
      return std::nullopt;
    }
  } provider;
  auto s = sources();
  // Stored as a pointer, so the provider has to live until load_from returns.
  s.enterprise = &provider;
  set = load_from(s, std::nullopt);
  EXPECT_EQ(set.effective.find(FlagName::LiveQueueBoundSeconds)->source, FlagSource::ManagedPolicy);
  EXPECT_EQ(set.effective.find(FlagName::CpuCheck)->source, FlagSource::EnterpriseConfig);
  EXPECT_FALSE(set.effective.get_bool(FlagName::CpuCheck));
}

TEST_F(FeatureFlagsTest, InvalidCandidatesWarnAndFallThrough) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    // nullptr means that no file is written for the case.
    const char* file;
    FlagName flag;
    RawValue value;
    // The source is recorded even when the value equals the default: environment text "45" gives
    // 45.0, as the default would, but reports EnvOverride.
    FlagSource source;
    // Compared as a whole, so wording, number and order matter. When environment and file are both
    // bad, the environment's warning comes first, in order of rank.
    std::vector<std::string> warnings;
  };
  // Switches take 1 as true and " OFF" as false, but refuse 2 and "maybe". Number flags take 0 and
  // the text "+2.5e1", which is 25.0, and refuse negatives, "inf" and booleans. Word flags refuse
  // words outside their set, such as "remote". In the first case "maybe" is warned about and the
  // file's false decides. Flag names in the file are case-sensitive, so "Engine_Host" is unknown,
  // and a null value is skipped with a warning of its own.
  const std::vector<Case> cases = {
      {"env text maybe falls to the file", {{"CORVANE_FLAG_CORE_FINALIZE", "maybe"}},
       R"({"flags": {"core_finalize": false}})", FlagName::CoreFinalize, false, FlagSource::LocalFile,
       {"flag core_finalize from env_override has an invalid value Text(\"maybe\"); ignored"}},
      {"switch number 2 is invalid", {}, R"({"flags": {"truth_writer": 2}})", FlagName::TruthWriter, false,
       FlagSource::Default, {"flag truth_writer from local_file has an invalid value Number(2.0); ignored"}},
      {"switch number 1 is true", {}, R"({"flags": {"truth_writer": 1}})", FlagName::TruthWriter, true,
       FlagSource::LocalFile, {}},
      {"switch words", {{"CORVANE_FLAG_SLEEP_PAUSE", " OFF"}}, nullptr, FlagName::SleepPause, false,
       FlagSource::EnvOverride, {}},
      {"negative number", {}, R"({"flags": {"live_queue_bound_seconds": -1}})", FlagName::LiveQueueBoundSeconds,
       45.0, FlagSource::Default,
       {"flag live_queue_bound_seconds from local_file has an invalid value Number(-1.0); ignored"}},
      {"zero accepted", {}, R"({"flags": {"live_queue_bound_seconds": 0}})", FlagName::LiveQueueBoundSeconds, 0.0,
       FlagSource::LocalFile, {}},
      {"env number text", {{"CORVANE_FLAG_LIVE_QUEUE_BOUND_SECONDS", "45"}}, nullptr,
       FlagName::LiveQueueBoundSeconds, 45.0, FlagSource::EnvOverride, {}},
      {"env fraction with exponent", {{"CORVANE_FLAG_LIVE_QUEUE_BOUND_SECONDS", "+2.5e1"}}, nullptr,
       FlagName::LiveQueueBoundSeconds, 25.0, FlagSource::EnvOverride, {}},
      {"env inf", {{"CORVANE_FLAG_LIVE_QUEUE_BOUND_SECONDS", "inf"}}, nullptr, FlagName::LiveQueueBoundSeconds,
       45.0, FlagSource::Default,
       {"flag live_queue_bound_seconds from env_override has an invalid value Text(\"inf\"); ignored"}},
      {"number flag refuses a boolean", {}, R"({"flags": {"live_queue_bound_seconds": true}})",
       FlagName::LiveQueueBoundSeconds, 45.0, FlagSource::Default,
       {"flag live_queue_bound_seconds from local_file has an invalid value Bool(true); ignored"}},
      {"word from the file", {}, R"({"flags": {"audio_pipeline": "legacy"}})", FlagName::AudioPipeline,
       std::string("legacy"), FlagSource::LocalFile, {}},
      {"word flag refuses a boolean", {}, R"({"flags": {"audio_pipeline": true}})", FlagName::AudioPipeline,
       std::string("truth"), FlagSource::Default,
       {"flag audio_pipeline from local_file has an invalid value Bool(true); ignored"}},
      {"two bad sources warn twice", {{"CORVANE_FLAG_ENGINE_HOST", "remote"}},
       R"({"flags": {"engine_host": 0.5}})", FlagName::EngineHost, std::string("sidecar"), FlagSource::Default,
       {"flag engine_host from env_override has an invalid value Text(\"remote\"); ignored",
        "flag engine_host from local_file has an invalid value Number(0.5); ignored"}},
      {"unknown names and unsupported types", {},
       R"({"flags": {"Engine_Host": "in-process", "engine_host": null, "zzz": 1}})", FlagName::EngineHost,
       std::string("sidecar"), FlagSource::Default,
       {"feature_flags.json: unknown flag name \"Engine_Host\" ignored",
        "feature_flags.json: flag engine_host has an unsupported value type; ignored",
        "feature_flags.json: unknown flag name \"zzz\" ignored"}},
      {"file without flags", {}, R"({"other": 1})", FlagName::EngineHost, std::string("sidecar"),
       FlagSource::Default, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env = c.env;
    // A file left by the previous case would otherwise supply values to a case that has none.
    fs::remove(dir / "feature_flags.json");
    if (c.file) write_local(c.file);
    auto set = resolve();
    const auto* entry = set.effective.find(c.flag);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->value, c.value);
    EXPECT_EQ(entry->source, c.source);
    EXPECT_EQ(set.warnings, c.warnings);
  }
}

TEST_F(FeatureFlagsTest, UnreadableOrCorruptFileIsIgnoredWholeWithOneWarning) {
  write_local(R"({"flags": {"truth_writer": true,)");
  auto set = resolve();
  ASSERT_EQ(set.warnings.size(), 1u);
  EXPECT_TRUE(set.warnings[0].starts_with("feature_flags.json is corrupt (")) << set.warnings[0];
  EXPECT_TRUE(set.warnings[0].ends_with("); local flag source ignored"));
  // The text sets truth_writer before it breaks off, yet the flag stays at its default: nothing is
  // taken from a file that doesn't parse to the end.
  EXPECT_EQ(set.effective.find(FlagName::TruthWriter)->source, FlagSource::Default);
  ASSERT_EQ(warn_lines().size(), 1u);
  // The log carries the same warning text behind a prefix.
  EXPECT_EQ(warn_lines()[0], "[FLAGS] " + set.warnings[0]);

  // Valid JSON with a list under "flags" is treated as corrupt too, since names can't be looked up
  // in it.
  write_local(R"({"flags": [1]})");
  set = resolve();
  ASSERT_EQ(set.warnings.size(), 1u);
  EXPECT_TRUE(set.warnings[0].starts_with("feature_flags.json is corrupt ("));

  fs::remove(dir / "feature_flags.json");
  // A directory in place of the file makes reading fail, which has its own wording, apart from the
  // corrupt case.
  fs::create_directory(dir / "feature_flags.json");
  set = resolve();
  ASSERT_EQ(set.warnings.size(), 1u);
  EXPECT_TRUE(set.warnings[0].starts_with("feature_flags.json is unreadable (")) << set.warnings[0];
}

TEST_F(FeatureFlagsTest, PolicyFileIsHonouredOnlyWhenOwnedAndNotWritableByOthers) {
  auto folder = dir / "policy";
  // The mode of a new folder or file depends on the process umask, so chmod sets the exact bits
  // that the checks look at.
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  auto file = folder / "feature_flags_policy.json";
  std::ofstream(file) << R"({"flags": {"live_queue_bound_seconds": 30, "engine_host": "In-Process",
                                      "cpu_check": [1], "unknown": true}})";
  ::chmod(file.c_str(), 0644);
  // Files created here belong to the effective user, so passing this id satisfies the owner check.
  const auto me = static_cast<std::uint32_t>(::geteuid());

  auto values = read_policy_file(file, me);
  // Values come back raw: "In-Process" keeps its capitals, as lower-casing belongs to the later
  // resolving step. The unknown name and the list value are left out without spoiling the rest.
  EXPECT_EQ(values, (std::map<FlagName, RawValue>{{FlagName::LiveQueueBoundSeconds, 30.0},
                                                  {FlagName::EngineHost, std::string("In-Process")}}));

  EXPECT_TRUE(read_policy_file(file, me + 1).empty());  // owned by someone else
  ::chmod(file.c_str(), 0664);
  EXPECT_TRUE(read_policy_file(file, me).empty());  // group-writable
  ::chmod(file.c_str(), 0644);
  ::chmod(folder.c_str(), 0777);
  // Anyone who can write to the folder can rename another file into place, so the file's own mode
  // is not enough.
  EXPECT_TRUE(read_policy_file(file, me).empty());  // folder writable by others
  ::chmod(folder.c_str(), 0755);

  // The folder's mode is correct again and the target is the file accepted at first, so the
  // refusal is due to the link itself. A missing file gives an empty map as well, not an error.
  auto link = folder / "link.json";
  fs::create_symlink(file, link);
  EXPECT_TRUE(read_policy_file(link, me).empty());
  EXPECT_TRUE(read_policy_file(folder / "missing.json", me).empty());
}

TEST_F(FeatureFlagsTest, LoadReadsTheProcessEnvironmentAndTheAppDataFile) {
  fs::create_directories(dir / "com.corvane.zyle");
  std::ofstream(dir / "com.corvane.zyle" / "feature_flags.json") << R"({"flags": {"sleep_pause": "no"}})";
  util::testing::ScopedEnv scoped;
  // XDG_CONFIG_HOME makes the folder created above the app data folder that load() looks in.
  scoped.set("XDG_CONFIG_HOME", dir.string()).set("CORVANE_FLAG_DEVICE_OBSERVER", "LEGACY");
  auto set = load();
  scoped.restore();
  // The whole line is compared, so any other flag moved from its default would show up here.
  // "LEGACY" is lower-cased and the word "no" becomes false.
  EXPECT_EQ(flags_line_text(set.effective), "device_observer=legacy (env_override) sleep_pause=false (local_file)");
}

}  // namespace
}  // namespace corvane::config::feature_flags
