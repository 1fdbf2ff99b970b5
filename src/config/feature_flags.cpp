/*
 * Gives each flag one value and the source it came from. A load reads the policy file and the
 * local file into maps of raw values, then asks the policy, the enterprise provider, the
 * environment and the local map about each flag; the first candidate that can be normalised to the
 * flag's kind wins, otherwise the table's default stands. Names, kinds, accepted words and
 * defaults come from one static table indexed by the flag's enumerator. The readers turn failures
 * into empty maps, so a bad source leaves the flags to the next one. The one piece of shared
 * mutable state is the enterprise slot, which is guarded by a shared mutex for the length of a
 * resolution.
 */
#include "config/feature_flags.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "config/app_paths.h"
#include "config/config_files.h"
#include "util/durable_write.h"
#include "util/json.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::config::feature_flags {

namespace {

constexpr std::string_view kLogTarget = "corvane::config::feature_flags";

// One table row. The words stay empty for switches and numbers, and the default has to hold the
// variant alternative that matches the kind, because the typed getters read it through that
// alternative.
struct FlagInfo {
  std::string_view name;
  FlagKind kind;
  std::string_view words[2];  // word flags: the two accepted words, the first is not necessarily the default
  RawValue default_value;
};

// Rows must stand in the order of the FlagName enumerators, since info() finds a row by position
// alone. Two swapped rows would still compile, yet each flag would take the other's name, kind and
// default. The table is built on first use, so it is ready even when another static initialiser
// asks for a flag.
const std::array<FlagInfo, FLAG_COUNT>& flag_table() {
  static const std::array<FlagInfo, FLAG_COUNT> table = {{
      {"truth_writer", FlagKind::Switch, {}, false},
      {"track_restart", FlagKind::Switch, {}, true},
      {"truth_rescue", FlagKind::Switch, {}, true},
      {"shadow_truth_sweep", FlagKind::Switch, {}, true},
      {"audio_pipeline", FlagKind::Word, {"truth", "legacy"}, std::string("truth")},
      {"live_precompute", FlagKind::Switch, {}, true},
      {"core_finalize", FlagKind::Switch, {}, true},
      {"gapfill_enabled", FlagKind::Switch, {}, true},
      {"live_queue_bound_seconds", FlagKind::Number, {}, 45.0},
      {"stop_wait_for_backlog", FlagKind::Switch, {}, false},
      {"engine_host", FlagKind::Word, {"sidecar", "in-process"}, std::string("sidecar")},
      {"device_observer", FlagKind::Word, {"observer", "legacy"}, std::string("observer")},
      {"resource_registry_strict", FlagKind::Switch, {}, true},
      {"system_audio_follow", FlagKind::Switch, {}, true},
      {"cpu_check", FlagKind::Switch, {}, true},
      {"mixer_sample_clock", FlagKind::Switch, {}, true},
      {"sleep_pause", FlagKind::Switch, {}, true},
  }};
  return table;
}

// The index is not checked, so the flag must be one of the declared enumerators.
const FlagInfo& info(FlagName flag) { return flag_table()[static_cast<std::size_t>(flag)]; }

// The slot of an installed enterprise provider, read under a shared lock while a set resolves.
std::shared_mutex g_enterprise_mutex;
std::shared_ptr<const EnterpriseProvider> g_enterprise;

// Lowers ASCII letters only and ignores the locale, so " TRUE " becomes "true" and other bytes
// stay as they are.
std::string normalized_text(std::string_view text) {
  auto trimmed = util::utf8_trim(text);
  std::string out(trimmed);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A decimal floating-point number with optional sign, fraction and exponent, the whole text.
std::optional<double> parse_decimal(std::string_view text) {
  // from_chars does not accept a leading plus, so it is taken off first. Without the second test
  // "+-5" would lose its plus and pass as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // Trailing characters refuse the text: "45s" stops at the "s" and gives none.
  if (ptr != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large a magnitude is infinite (and refused by the caller); too small rounds to zero.
    return std::nullopt;
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// Without a precision argument to_chars writes the fewest digits that read back as the same
// double. The buffer is sized for the fixed form, where the largest doubles take 309 digits and
// the smallest about 330 characters.
std::string shortest(double value, std::chars_format format) {
  char buffer[400];
  auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  if (ec != std::errc()) return "NaN";
  return std::string(buffer, ptr);
}

// A number as a debug form shows it: always with a fractional part ("2.0", "-1.0", "0.5", "1e20").
std::string number_debug(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  double magnitude = std::fabs(value);
  // Magnitudes from 1e-5 up to but excluding 1e16 are written out in full; zero is let through
  // here too, as it would otherwise count as too small.
  if (magnitude != 0 && (magnitude < 1e-5 || magnitude >= 1e16)) {
    std::string text = shortest(value, std::chars_format::scientific);  // "1e+20", "1.5e-07"
    auto e = text.find('e');
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    bool negative = !exponent.empty() && exponent.front() == '-';
    // to_chars writes a sign and at least two exponent digits. For 1.5e-7 the exponent text is
    // "-07": the sign is remembered and removed, the zero is stripped, and the result is "1.5e-7".
    if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) exponent.erase(0, 1);
    while (exponent.size() > 1 && exponent.front() == '0') exponent.erase(0, 1);
    return mantissa + "e" + (negative ? "-" : "") + exponent;
  }
  std::string text = shortest(value, std::chars_format::fixed);
  // The fixed form of a whole number has no point, so 45 arrives as "45" and leaves as "45.0".
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// A number as the start line shows it: shortest decimal form without exponent ("45", "0.5").
std::string number_display(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return shortest(value, std::chars_format::fixed);
}

// Quotes a value for a warning, escaping control characters so that a line break inside it cannot
// split the log line.
std::string text_debug(std::string_view text) {
  std::string out = "\"";
  // The bytes are taken as unsigned so that those from 0x80 up fail the "below 0x20" test and
  // multi-byte UTF-8 passes through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// "Bool(true)", "Number(2.0)", "Text(\"maybe\")".
std::string value_debug(const RawValue& value) {
  if (auto b = std::get_if<bool>(&value)) return *b ? "Bool(true)" : "Bool(false)";
  if (auto n = std::get_if<double>(&value)) return "Number(" + number_debug(*n) + ")";
  return "Text(" + text_debug(std::get<std::string>(value)) + ")";
}

// The plain form for the start line: texts carry no quotes and 45.0 is shown as "45", unlike
// value_debug.
std::string value_display(const RawValue& value) {
  if (auto b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (auto n = std::get_if<double>(&value)) return number_display(*n);
  return std::get<std::string>(value);
}

// The candidate normalised to the flag's kind, or none when it is not a valid value of that kind.
std::optional<RawValue> normalize(FlagName flag, const RawValue& candidate) {
  const FlagInfo& flag_info = info(flag);
  switch (flag_info.kind) {
    case FlagKind::Switch:
      if (auto b = std::get_if<bool>(&candidate)) return *b;
      // Only exactly 0 and 1 count as switch values; 2 or 0.5 gives none, and the next source is
      // tried.
      if (auto n = std::get_if<double>(&candidate)) {
        if (*n == 0) return false;
        if (*n == 1) return true;
        return std::nullopt;
      } else {
        std::string text = normalized_text(std::get<std::string>(candidate));
        if (text == "1" || text == "true" || text == "yes" || text == "on") return true;
        if (text == "0" || text == "false" || text == "no" || text == "off") return false;
        return std::nullopt;
      }
    case FlagKind::Word: {
      auto s = std::get_if<std::string>(&candidate);
      if (!s) return std::nullopt;
      std::string text = normalized_text(*s);
      for (std::string_view word : flag_info.words) {
        // Returns the table's spelling rather than the input, so " Legacy " becomes "legacy" and
        // later comparisons with the default can be exact.
        if (text == word) return std::string(word);
      }
      return std::nullopt;
    }
    case FlagKind::Number: {
      std::optional<double> number;
      if (auto n = std::get_if<double>(&candidate)) {
        number = *n;
      } else if (auto s = std::get_if<std::string>(&candidate)) {
        number = parse_decimal(util::utf8_trim(*s));
      }
      // from_chars also reads "inf" and "nan", which the finite test refuses here. Zero is
      // allowed; negative numbers are not.
      if (!number || !std::isfinite(*number) || *number < 0) return std::nullopt;
      return *number;
    }
  }
  return std::nullopt;
}

// A JSON scalar as a flag value; none for null, arrays and objects.
std::optional<RawValue> raw_from_json(const util::Json& value) {
  // Integers and fractions both become a double, so 45 is kept as 45.0. Whether the type suits the
  // flag is left to normalize.
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// The owner must match exactly and both write bits must be clear: mode 0644 passes, 0664 fails on
// the group bit.
bool secure_owner(const struct stat& st, std::uint32_t owner_uid) {
  return st.st_uid == owner_uid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The name is copied because getenv needs a terminated string, which a string_view does not
// promise. A variable that is set but empty still counts as present, unlike an unset one.
std::optional<std::string> getenv_text(std::string_view variable) {
  const char* value = std::getenv(std::string(variable).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

// Casts each index to its enumerator, which needs the enumerators to run from 0 without gaps. A
// new flag therefore needs three changes together: the enumerator, its table row at the same
// position, and FLAG_COUNT.
const std::array<FlagName, FLAG_COUNT>& all_flags() {
  static const std::array<FlagName, FLAG_COUNT> flags = [] {
    std::array<FlagName, FLAG_COUNT> out{};
    for (std::size_t i = 0; i < FLAG_COUNT; ++i) out[i] = static_cast<FlagName>(i);
    return out;
  }();
  return flags;
}

std::string_view flag_name(FlagName flag) { return info(flag).name; }

std::optional<FlagName> flag_from_name(std::string_view name) {
  for (FlagName flag : all_flags()) {
    if (info(flag).name == name) return flag;
  }
  return std::nullopt;
}

FlagKind flag_kind(FlagName flag) { return info(flag).kind; }

RawValue flag_default(FlagName flag) { return info(flag).default_value; }

// Characters other than lower-case ASCII letters are kept, so "core_finalize" gives
// "CORVANE_FLAG_CORE_FINALIZE".
std::string env_var_name(FlagName flag) {
  std::string name = "CORVANE_FLAG_";
  for (char c : info(flag).name) name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return name;
}

std::string_view source_serialized_name(FlagSource source) {
  switch (source) {
    case FlagSource::ManagedPolicy: return "ManagedPolicy";
    case FlagSource::EnterpriseConfig: return "EnterpriseConfig";
    case FlagSource::LocalFile: return "LocalFile";
    case FlagSource::EnvOverride: return "EnvOverride";
    case FlagSource::Default: return "Default";
  }
  return "Default";
}

std::string_view source_log_label(FlagSource source) {
  switch (source) {
    case FlagSource::ManagedPolicy: return "managed_policy";
    case FlagSource::EnterpriseConfig: return "enterprise_config";
    case FlagSource::LocalFile: return "local_file";
    case FlagSource::EnvOverride: return "env_override";
    case FlagSource::Default: return "default";
  }
  return "default";
}

// ---------------------------------------------------------------------------------------------------------------

const FlagEntry* EffectiveFlags::find(FlagName flag) const {
  for (const auto& entry : entries_) {
    if (entry.name == flag) return &entry;
  }
  return nullptr;
}

bool EffectiveFlags::get_bool(FlagName flag) const {
  const FlagEntry* entry = find(flag);
  if (entry) {
    if (auto b = std::get_if<bool>(&entry->value)) return *b;
  }
  // Asked for a flag that is not a switch, such as AudioPipeline, neither the entry nor the
  // default holds a bool and the answer is false.
  auto fallback = flag_default(flag);
  auto b = std::get_if<bool>(&fallback);
  return b ? *b : false;
}

double EffectiveFlags::get_number(FlagName flag) const {
  const FlagEntry* entry = find(flag);
  if (entry) {
    if (auto n = std::get_if<double>(&entry->value)) return *n;
  }
  // The same two steps as get_bool; a flag that is not a number ends at 0.0.
  auto fallback = flag_default(flag);
  auto n = std::get_if<double>(&fallback);
  return n ? *n : 0.0;
}

std::string EffectiveFlags::get_word(FlagName flag) const {
  const FlagEntry* entry = find(flag);
  if (entry) {
    if (auto s = std::get_if<std::string>(&entry->value)) return *s;
  }
  // A flag that is not a word ends at an empty text here.
  auto fallback = flag_default(flag);
  auto s = std::get_if<std::string>(&fallback);
  return s ? *s : std::string();
}

// Compares values, not sources: core_finalize set to "on" in the environment equals its default of
// true and is not listed.
std::vector<std::pair<FlagName, FlagSource>> EffectiveFlags::non_default() const {
  std::vector<std::pair<FlagName, FlagSource>> out;
  for (const auto& entry : entries_) {
    // Variant equality: another alternative differs; the same one compares exactly.
    if (!(entry.value == flag_default(entry.name))) out.emplace_back(entry.name, entry.source);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------------------

void install_enterprise_provider(std::shared_ptr<const EnterpriseProvider> provider) {
  // Waits until running resolutions have released the slot, since they use the provider through a
  // plain pointer. The replaced provider may be destroyed while this lock is held, so its
  // destructor must not install a provider or resolve flags.
  std::unique_lock lock(g_enterprise_mutex);
  g_enterprise = std::move(provider);
}

std::map<FlagName, RawValue> read_policy_file(const std::filesystem::path& file, std::uint32_t owner_uid) {
  std::map<FlagName, RawValue> out;
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. O_NONBLOCK
  // keeps the open from waiting for a writer when the path is a FIFO, which the regular-file test
  // then refuses.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // A missing file or folder is the normal case of no policy and stays silent.
    if (errno != ENOENT && errno != ENOTDIR) {
      CZ_WARN("[FLAGS] managed policy {} ignored: {}", util::redact_path(file), util::os_error_text(errno));
    }
    return out;
  }
  // Closes the descriptor on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // The checks run on what was opened, so a file swapped in after the check cannot be read instead.
  struct stat st{};
  struct stat folder{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    CZ_WARN("[FLAGS] managed policy {} ignored: not a regular file", util::redact_path(file));
    return out;
  }
  auto parent = file.parent_path();
  // A bare file name has an empty parent, for which stat would fail, so the current folder stands
  // in.
  if (parent.empty()) parent = ".";
  // The folder is checked as well because whoever can write to it can replace the file, whatever
  // the file's own mode.
  if (::stat(parent.c_str(), &folder) != 0 || !secure_owner(st, owner_uid) || !secure_owner(folder, owner_uid)) {
    CZ_WARN("[FLAGS] managed policy {} ignored: it must be owned by root and writable by nobody else",
            util::redact_path(file));
    return out;
  }

  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal has delivered nothing and is simply repeated.
      if (errno == EINTR) continue;
      CZ_WARN("[FLAGS] managed policy {} ignored: {}", util::redact_path(file), util::os_error_text(errno));
      return out;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Tested after each block, so memory stays within 1 MiB plus one 4096-byte buffer. A file of
    // exactly 1 MiB is still accepted.
    if (text.size() > (1u << 20)) {
      CZ_WARN("[FLAGS] managed policy {} ignored: larger than 1 MiB", util::redact_path(file));
      return {};
    }
  }

  util::Json doc;
  try {
    doc = util::Json::parse(text);
  } catch (const std::exception& e) {
    CZ_WARN("[FLAGS] managed policy {} ignored: {}", util::redact_path(file), e.what());
    return out;
  }
  // Valid JSON without a "flags" object forces nothing and gives no warning. The contains test
  // comes first because indexing a missing key would add it to the document.
  if (!doc.is_object() || !doc.contains("flags") || !doc["flags"].is_object()) return out;
  for (const auto& [key, value] : doc["flags"].items()) {
    auto flag = flag_from_name(key);
    // Unknown names and unsupported types are skipped silently here, whereas read_local_file
    // reports both.
    if (!flag) continue;
    if (auto raw = raw_from_json(value)) out.emplace(*flag, std::move(*raw));
  }
  return out;
}

std::optional<RawValue> managed_value(std::string_view app_id, std::string_view key) {
  auto flag = flag_from_name(key);
  // The id becomes a single folder name below /etc, so a slash or a dot entry, which would lead to
  // another folder, is refused before the path is built.
  if (!flag || app_id.empty() || app_id.find('/') != std::string_view::npos || app_id == "." || app_id == "..") {
    return std::nullopt;
  }
  // Each call reads the file again. The value is returned as the file has it, not normalised to
  // the flag's kind.
  auto values = read_policy_file(std::filesystem::path("/etc") / std::string(app_id) / "feature_flags_policy.json");
  auto it = values.find(*flag);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::map<FlagName, RawValue> read_local_file(const std::filesystem::path& file, std::vector<std::string>& warnings) {
  std::map<FlagName, RawValue> out;
  auto read = read_config_text(file);
  // The result has two layers: an error means the file could not be read, while a success holding
  // no text means there is no file.
  if (!read) {
    warnings.push_back(fmt::format("feature_flags.json is unreadable ({}); local flag source ignored", read.error()));
    return out;
  }
  if (!*read) return out;
  const std::string& text = **read;

  util::Json doc;
  try {
    doc = util::Json::parse(text);
    // The shape errors are thrown inside the try so that they share the one "corrupt" warning with
    // parse errors.
    if (!doc.is_object()) throw std::runtime_error("invalid type: expected an object at the top level");
    if (doc.contains("flags") && !doc["flags"].is_null() && !doc["flags"].is_object()) {
      throw std::runtime_error("invalid type: \"flags\" must be an object");
    }
  } catch (const std::exception& e) {
    warnings.push_back(fmt::format("feature_flags.json is corrupt ({}); local flag source ignored", e.what()));
    return out;
  }
  // An absent "flags" and an explicit null both mean no local values, without a warning.
  if (!doc.contains("flags") || doc["flags"].is_null()) return out;

  // The sorted-key JSON type gives the keys in ascending order.
  for (const auto& [key, value] : doc["flags"].items()) {
    auto flag = flag_from_name(key);
    if (!flag) {
      warnings.push_back(fmt::format("feature_flags.json: unknown flag name {} ignored", text_debug(key)));
      continue;
    }
    auto raw = raw_from_json(value);
    if (!raw) {
      warnings.push_back(fmt::format("feature_flags.json: flag {} has an unsupported value type; ignored", key));
      continue;
    }
    // Only the JSON type has been checked so far. A text like "maybe" for a switch is stored and
    // is refused later in resolve_one, where the warning names the source.
    out.emplace(*flag, std::move(*raw));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------------------

FlagEntry resolve_one(FlagName flag, const FlagSources& sources, const std::map<FlagName, RawValue>& local,
                      std::vector<std::string>& warnings) {
  // The order in which candidates are appended is the precedence, so moving a block changes which
  // source wins. All sources are asked before any value is judged, even when the first one already
  // decides.
  std::vector<std::pair<FlagSource, RawValue>> candidates;
  if (sources.platform_policy_value) {
    if (auto v = sources.platform_policy_value(flag)) candidates.emplace_back(FlagSource::ManagedPolicy, *v);
  }
  if (sources.enterprise) {
    if (auto v = sources.enterprise->value(flag)) candidates.emplace_back(FlagSource::EnterpriseConfig, *v);
  }
  if (sources.env_value) {
    // An environment value that is not valid UTF-8 is dropped without a warning, so its bytes
    // never reach the warning text.
    if (auto v = sources.env_value(env_var_name(flag)); v && util::is_valid_utf8(*v)) {
      candidates.emplace_back(FlagSource::EnvOverride, std::move(*v));
    }
  }
  if (auto it = local.find(flag); it != local.end()) candidates.emplace_back(FlagSource::LocalFile, it->second);

  // Stops at the first usable value, so only candidates ahead of the winner are reported. With
  // "maybe" from the policy and "off" from the environment, core_finalize warns about
  // managed_policy and becomes false from EnvOverride, and a local value is not examined.
  for (const auto& [source, candidate] : candidates) {
    if (auto value = normalize(flag, candidate)) return FlagEntry{flag, std::move(*value), source};
    warnings.push_back(fmt::format("flag {} from {} has an invalid value {}; ignored", flag_name(flag),
                                   source_log_label(source), value_debug(candidate)));
  }
  return FlagEntry{flag, flag_default(flag), FlagSource::Default};
}

FlagSet load_from(const FlagSources& sources, const std::optional<std::filesystem::path>& local_file) {
  FlagSet set;
  std::map<FlagName, RawValue> local;
  // The file is read before the lock is taken, so an installer does not wait for disk access.
  if (local_file) local = read_local_file(*local_file, set.warnings);

  std::vector<FlagEntry> entries;
  entries.reserve(FLAG_COUNT);
  {
    // Held for the whole loop because the raw pointer taken from the slot owns nothing; the lock
    // keeps the provider in place until the last flag is resolved. A provider's value() must
    // therefore not install another provider, which would wait for this very lock.
    std::shared_lock lock(g_enterprise_mutex);
    FlagSources with_slot = sources;
    // A provider given by the caller takes precedence over the installed one, which is why the
    // constant sources are copied first.
    if (!with_slot.enterprise) with_slot.enterprise = g_enterprise.get();
    for (FlagName flag : all_flags()) entries.push_back(resolve_one(flag, with_slot, local, set.warnings));
  }
  // Logging happens after the lock is released and covers the local file's warnings first, then
  // those of each flag.
  for (const auto& warning : set.warnings) CZ_WARN("[FLAGS] {}", warning);
  set.effective = EffectiveFlags(std::move(entries));
  return set;
}

FlagSet load() {
  // Read once for the whole set, so all flags see the same policy content. The lookup below refers
  // to this map, which outlives the call to load_from.
  auto policy = read_policy_file(std::filesystem::path(MANAGED_POLICY_FILE));
  FlagSources sources;
  sources.platform_policy_value = [&policy](FlagName flag) -> std::optional<RawValue> {
    auto it = policy.find(flag);
    if (it == policy.end()) return std::nullopt;
    return it->second;
  };
  sources.env_value = getenv_text;
  std::optional<std::filesystem::path> local;
  // When no path can be formed the local source is simply left out.
  if (auto path = get_config_file_path(LOCAL_FLAGS_FILE)) local = *path;
  return load_from(sources, local);
}

std::string flags_line_text(const EffectiveFlags& flags) {
  std::string line;
  for (const auto& [name, source] : flags.non_default()) {
    // The name comes from an entry of the same set, so the lookup cannot give null. A line may
    // read "live_queue_bound_seconds=30 (local_file) stop_wait_for_backlog=true (env_override)".
    const FlagEntry* entry = flags.find(name);
    if (!line.empty()) line += ' ';
    line += fmt::format("{}={} ({})", flag_name(name), value_display(entry->value), source_log_label(source));
  }
  return line;
}

void log_flags_line(const EffectiveFlags& flags) {
  std::string line = flags_line_text(flags);
  if (!line.empty()) CZ_INFO("[FLAGS] {}", line);
}

}  // namespace corvane::config::feature_flags
