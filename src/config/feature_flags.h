// Feature flags: seventeen named switches, words and numbers that select engineering variants of the recording,
// capture and finalisation pipeline. Every `load` reads its sources afresh, in this order of precedence:
//
//   1. the managed policy file "/etc/com.corvane.zyle/feature_flags_policy.json" (administrator-forced; honoured
//      only when it and its folder are owned by root and writable by nobody else),
//   2. an enterprise provider installed in the process-wide slot (none is installed by the application),
//   3. the environment variable CORVANE_FLAG_<NAME> (name in upper case),
//   4. "flags" of feature_flags.json in the application-data folder,
//   5. the built-in default.
//
// A value of the wrong kind in a source is skipped with a warning and the next source is tried. Nothing is
// cached; `load` never fails and may be called from any thread, also before the shell is up.
//
//   auto flags = config::feature_flags::load();
//   if (flags.effective.get_bool(FlagName::CoreFinalize)) ...
//   config::feature_flags::log_flags_line(flags.effective);   // at a recording start
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::config::feature_flags {

// In index order: the order of resolution, of the entries and of the start line.
enum class FlagName : std::uint8_t {
  TruthWriter,
  TrackRestart,
  TruthRescue,
  ShadowTruthSweep,
  AudioPipeline,
  LivePrecompute,
  CoreFinalize,
  GapfillEnabled,
  LiveQueueBoundSeconds,
  StopWaitForBacklog,
  EngineHost,
  DeviceObserver,
  ResourceRegistryStrict,
  SystemAudioFollow,
  CpuCheck,
  MixerSampleClock,
  SleepPause,
};
inline constexpr std::size_t FLAG_COUNT = 17;

enum class FlagKind { Switch, Word, Number };

// A flag value. JSON integers become numbers; there is no integer variant.
using RawValue = std::variant<bool, double, std::string>;

enum class FlagSource : std::uint8_t { ManagedPolicy, EnterpriseConfig, LocalFile, EnvOverride, Default };

// Every flag in index order.
const std::array<FlagName, FLAG_COUNT>& all_flags();
// "truth_writer", ... (the names used in files, in the environment variable and in log lines).
std::string_view flag_name(FlagName flag);
std::optional<FlagName> flag_from_name(std::string_view name);  // exact match only
FlagKind flag_kind(FlagName flag);
RawValue flag_default(FlagName flag);
// "CORVANE_FLAG_" + the name in ASCII upper case.
std::string env_var_name(FlagName flag);

// "ManagedPolicy", ... as written in a recording's metadata.
std::string_view source_serialized_name(FlagSource source);
// "managed_policy", ... as written in log lines.
std::string_view source_log_label(FlagSource source);

struct FlagEntry {
  FlagName name;
  RawValue value;  // always of the flag's kind
  FlagSource source;
};

// The resolved set, one entry per flag in index order.
class EffectiveFlags {
 public:
  EffectiveFlags() = default;
  explicit EffectiveFlags(std::vector<FlagEntry> entries) : entries_(std::move(entries)) {}

  const std::vector<FlagEntry>& entries() const { return entries_; }
  const FlagEntry* find(FlagName flag) const;
  // The effective value; the built-in default when the entry is missing or of another kind.
  bool get_bool(FlagName flag) const;
  double get_number(FlagName flag) const;
  std::string get_word(FlagName flag) const;

  // The entries whose value differs from the flag's default (exact comparison), in index order.
  std::vector<std::pair<FlagName, FlagSource>> non_default() const;

 private:
  std::vector<FlagEntry> entries_;
};

struct FlagSet {
  EffectiveFlags effective;
  std::vector<std::string> warnings;  // in the order collected
};

// ---------------------------------------------------------------------------------------------------------------
// Sources
// ---------------------------------------------------------------------------------------------------------------

// An enterprise configuration provider: an optional value per flag.
class EnterpriseProvider {
 public:
  virtual ~EnterpriseProvider() = default;
  virtual std::optional<RawValue> value(FlagName flag) const = 0;
};

// The process-wide enterprise slot (empty unless something installs a provider; null empties it).
void install_enterprise_provider(std::shared_ptr<const EnterpriseProvider> provider);

// What one resolution asks. Unset lookups answer nothing.
struct FlagSources {
  std::function<std::optional<RawValue>(FlagName)> platform_policy_value;
  std::function<std::optional<std::string>(std::string_view variable)> env_value;
  const EnterpriseProvider* enterprise = nullptr;
};

inline constexpr std::string_view MANAGED_POLICY_FILE = "/etc/com.corvane.zyle/feature_flags_policy.json";
inline constexpr std::string_view LOCAL_FLAGS_FILE = "feature_flags.json";

// The forced values of a managed policy file ({"flags": {name: value}}; booleans, numbers and strings count,
// anything else is absent). Nothing when the file is missing, is not a regular file, is a symbolic link, is not
// owned by `owner_uid`, is writable by group or others, lies in a folder that is not owned by `owner_uid` or is
// writable by group or others, or does not parse (those last cases log a warning).
std::map<FlagName, RawValue> read_policy_file(const std::filesystem::path& file, std::uint32_t owner_uid = 0);

// The managed policy lookup of the platform: the forced value of `key` in "/etc/<app_id>/feature_flags_policy.json".
std::optional<RawValue> managed_value(std::string_view app_id, std::string_view key);

// The local values of feature_flags.json; a missing file is no source and no warning. Adds the warnings of an
// unreadable or corrupt file, unknown names and unsupported value types.
std::map<FlagName, RawValue> read_local_file(const std::filesystem::path& file, std::vector<std::string>& warnings);

// ---------------------------------------------------------------------------------------------------------------
// Resolution
// ---------------------------------------------------------------------------------------------------------------

// Resolves one flag from the sources and the local values, appending its warnings.
FlagEntry resolve_one(FlagName flag, const FlagSources& sources, const std::map<FlagName, RawValue>& local,
                      std::vector<std::string>& warnings);

// Resolves every flag from the given sources and local file (none: no local source) and logs each warning as
// "[FLAGS] {warning}".
FlagSet load_from(const FlagSources& sources, const std::optional<std::filesystem::path>& local_file);

// Resolves every flag from the process's real sources.
FlagSet load();

// The start line: "[FLAGS] name=value (label) ..." of the non-default entries; nothing when there are none.
void log_flags_line(const EffectiveFlags& flags);
// Its text without the tag; empty when every entry holds its default.
std::string flags_line_text(const EffectiveFlags& flags);

}  // namespace corvane::config::feature_flags
