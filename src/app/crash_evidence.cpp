/*
 * Works out at start how the previous run ended, and keeps a small JSON marker so that the next
 * start can do the same. note_last_log has to run before this run logs. start_session then logs
 * the header, reads the old marker, compares its start time with log, crash record and system
 * report times, writes a new marker and logs one verdict line. The new marker counts as unclean
 * until mark_clean_exit changes it. SessionTracker guards the marker and its path with a mutex,
 * and a failed write gives a warning without stopping the run.
 */
#include "app/crash_evidence.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "util/durable_write.h"
#include "util/json.h"
#include "util/log.h"
#include "util/utf8.h"

namespace corvane::app::crash_evidence {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeaderTarget = "corvane::app::crash_evidence::header";
constexpr std::string_view kVerdictTarget = "corvane::app::crash_evidence::verdict";
constexpr std::string_view kLogTarget = "corvane::app::crash_evidence";

// Set inside the call_once of note_last_log and read without a lock, so that call must be finished
// before another thread asks for the value.
std::optional<std::int64_t> g_last_log;
std::once_flag g_last_log_once;

std::optional<std::int64_t> mtime_unix_s(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

std::string read_small_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // An unreadable file looks like an empty one. parse_marker turns either into nullopt, and
  // os_release_version finds no line in it.
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<std::uint64_t> read_boot_time() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      std::uint64_t v = 0;
      if (in >> v) return v;
      return std::nullopt;
    }
    // Skips the rest of the line, so the next word read is again the first of a line and a number
    // is not taken for a key.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

std::string os_release_version() {
  std::istringstream in(read_small_file("/etc/os-release"));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("VERSION_ID=")) continue;
    // "VERSION_ID=" has 11 characters. VERSION_ID="24.04" and VERSION_ID=24.04 both give 24.04,
    // and the size check keeps a lone quote from counting as a pair.
    std::string v = line.substr(11);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
  }
  return {};
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string marker_to_json(const Marker& m) {
  util::OrderedJson j;
  j["pid"] = m.pid;
  j["start_unix_s"] = m.start_unix_s;
  j["version"] = m.version;
  j["ended_clean"] = m.ended_clean;
  j["consecutive_unclean"] = m.consecutive_unclean;
  j["recording"] = m.recording;
  return util::to_compact(j);
}

std::optional<Marker> parse_marker(std::string_view text) {
  // The last argument turns a parse error into a discarded value instead of an exception, so a
  // marker that was cut short just gives nullopt.
  auto j = util::Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto unsigned_field = [&](const char* key, std::uint64_t max) -> std::optional<std::uint64_t> {
    auto it = j.find(key);
    // Negative numbers and fractions such as 1.0 are not unsigned and fail here. With the max
    // check, a pid of 4294967296 is refused rather than wrapped to 0 by the 32-bit cast below.
    if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
    auto v = it->get<std::uint64_t>();
    if (v > max) return std::nullopt;
    return v;
  };
  auto bool_field = [&](const char* key) -> std::optional<bool> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  auto pid = unsigned_field("pid", std::numeric_limits<std::uint32_t>::max());
  auto start = unsigned_field("start_unix_s", std::numeric_limits<std::uint64_t>::max());
  auto unclean = unsigned_field("consecutive_unclean", std::numeric_limits<std::uint32_t>::max());
  auto clean = bool_field("ended_clean");
  auto recording = bool_field("recording");
  auto version = j.find("version");
  if (!pid || !start || !unclean || !clean || !recording || version == j.end() || !version->is_string()) {
    return std::nullopt;
  }
  return Marker{static_cast<std::uint32_t>(*pid), *start, version->get<std::string>(), *clean,
                static_cast<std::uint32_t>(*unclean), *recording};
}

util::Status write_marker(const fs::path& marker_path, const Marker& marker) {
  // A folder that cannot be made shows as the error of the write that follows.
  if (marker_path.has_parent_path()) (void)util::create_private_dirs(marker_path.parent_path());
  fs::path temp = marker_path;
  temp.replace_extension("json.tmp");
  return util::durable_atomic_write(marker_path, temp.filename().string(), marker_to_json(marker));
}

// Keeps white space out of a header value, so that the line can be split at blanks into key=value
// pairs. flush ignores an empty piece, so " Ubuntu  24.04 " gives "Ubuntu_24.04".
std::string token(std::string_view text) {
  std::string out;
  std::string piece;
  std::size_t pos = 0;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += '_';
    out += piece;
    piece.clear();
  };
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t cp = util::utf8_next(text, pos);
    if (pos == start) ++pos;  // never stall on a bad byte
    if (util::is_unicode_whitespace(cp)) {
      flush();
    } else {
      piece.append(text.substr(start, pos - start));
    }
  }
  flush();
  return out.empty() ? std::string("unknown") : out;
}

std::string build_header(const HeaderFacts& f) {
  return fmt::format("[APP_START] version={} git_sha={} profile={} os={} os_version={} arch={} pid={} emulated={}",
                     token(f.version), token(f.git_sha), f.profile, token(f.os), token(f.os_version), token(f.arch),
                     f.pid, bool_text(f.emulated));
}

HeaderFacts current_header_facts() {
  HeaderFacts f;
  f.version = std::string(APP_VERSION);
  f.git_sha = std::string(GIT_SHA);
#ifdef NDEBUG
  f.profile = "release";
#else
  f.profile = "debug";
#endif
  f.os = "linux";
  f.os_version = os_release_version();
  struct utsname u {};
  if (::uname(&u) == 0) f.arch = u.machine;
  f.pid = static_cast<std::uint32_t>(::getpid());
  // A Linux process runs natively or under a user-mode emulator that does not announce itself.
  f.emulated = false;
  return f;
}

const std::string& header_line() {
  // Once per process: a forked child keeps its parent's copy, which names the parent's pid, so it builds its own.
  static std::mutex mutex;
  static std::string header;
  static pid_t built_for = 0;
  std::lock_guard lock(mutex);
  // The pid doubles as the "built" flag: it starts at 0, which getpid does not return, so the
  // first call builds the line.
  if (built_for != ::getpid()) {
    header = build_header(current_header_facts());
    built_for = ::getpid();
  }
  return header;
}

fs::path log_dir_of(const fs::path& app_data) { return app_data / "logs"; }
fs::path crash_dir_of(const fs::path& app_data) { return app_data / "logs" / "crashes"; }

void note_last_log(const std::optional<fs::path>& app_data) {
  // The flag is used up even when app_data is empty, so a later call with a folder does nothing.
  std::call_once(g_last_log_once, [&] {
    if (!app_data) return;
    auto found = newest_since({log_dir_of(*app_data)}, "", ".log", std::numeric_limits<std::int64_t>::min());
    if (found) g_last_log = found->mtime_unix_s;
  });
}

std::optional<std::int64_t> last_log_unix_s() { return g_last_log; }

std::optional<FoundFile> newest_since(const std::vector<fs::path>& folders, std::string_view prefix,
                                      std::string_view suffix, std::int64_t since_unix_s) {
  std::optional<FoundFile> best;
  for (const auto& folder : folders) {
    // A new error code for each folder: a missing folder ends only its own listing and the search
    // goes on.
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!util::is_valid_utf8(name) || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
      // Prefix and suffix may not share characters. With "ab" and "bc", the name "abc" passes both
      // tests above but is shorter than 4 and is skipped.
      if (name.size() < prefix.size() + suffix.size()) continue;
      auto mtime = mtime_unix_s(it->path());
      if (!mtime || *mtime < since_unix_s) continue;
      if (!best || *mtime >= best->mtime_unix_s) best = FoundFile{it->path(), *mtime};
    }
  }
  return best;
}

std::vector<ReportSource> system_report_sources() {
  const std::string exe(EXECUTABLE_NAME);
  // systemd-coredump: "core.<comm>.<uid>.<boot id>.<pid>.<usec>[.zst]"; apport: "<path with _>.<uid>.crash".
  return {
      {"/var/lib/systemd/coredump", "core." + exe + ".", ""},
      {"/var/crash", "_", "_" + exe + "." + std::to_string(::getuid()) + ".crash"},
  };
}

SessionEnvironment current_session_environment() {
  SessionEnvironment env;
  env.boot_unix_s = read_boot_time();
  env.report_sources = system_report_sources();
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before 1970 gives 0 rather than wrapping to a huge start time.
  env.now_unix_s = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
  env.last_log_unix_s = last_log_unix_s();
  env.pid = static_cast<std::uint32_t>(::getpid());
  return env;
}

std::string SessionTracker::start_session(const std::optional<fs::path>& app_data, const SessionEnvironment& env) {
  CZ_LOG_AT(util::LogLevel::Info, kHeaderTarget, "{}", header_line());
  if (!app_data) {
    CZ_WARN("crash evidence: the app data folder did not resolve, no session marker this run");
    return {};
  }
  const fs::path marker_path = *app_data / "session.json";
  std::optional<Marker> previous;
  {
    std::error_code ec;
    // A missing or malformed marker leaves previous empty. The verdict is then "unknown" and the
    // unclean count starts again at 0.
    if (fs::is_regular_file(marker_path, ec)) previous = parse_marker(read_small_file(marker_path));
  }

  std::string verdict = "unknown", last_log = "unknown", boot_after = "unknown";
  std::uint32_t unclean = 0;
  bool during_recording = false;
  std::string kind = "none", panic_record = "none", os_report = "none";
  if (previous) {
    verdict = previous->ended_clean ? "clean" : "not_clean";
    // File times are signed and the marker's start is unsigned. Without the cap, a huge start
    // could turn negative in the cast and let old files pass as newer.
    const auto start = static_cast<std::int64_t>(std::min<std::uint64_t>(
        previous->start_unix_s, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    // Seconds from the previous start to its last log: start 1000 and last log 1450 give 450. A
    // log older than the start is from an earlier run and leaves "unknown".
    if (env.last_log_unix_s && *env.last_log_unix_s >= start) {
      last_log = std::to_string(*env.last_log_unix_s - start);
    }
    // A boot time that could not be read also gives "false"; "unknown" stays only without a
    // previous marker.
    boot_after = bool_text(env.boot_unix_s && *env.boot_unix_s > previous->start_unix_s);
    if (!previous->ended_clean) {
      // Unclean ends in a row: 2 becomes 3, while a clean end leaves 0. At the 32-bit maximum the
      // count stays there instead of wrapping to 0.
      unclean = previous->consecutive_unclean == std::numeric_limits<std::uint32_t>::max()
                    ? previous->consecutive_unclean
                    : previous->consecutive_unclean + 1;
    }
    during_recording = previous->recording;
    if (!previous->ended_clean && previous->recording) kind = "unknown";
    if (auto rec = newest_since({crash_dir_of(*app_data)}, "crash-", ".txt", start)) {
      panic_record = util::utf8_lossy(rec->path.filename().string());
    }
    if (!previous->ended_clean) {
      std::optional<FoundFile> best;
      for (const auto& src : env.report_sources) {
        auto found = newest_since({src.folder}, src.prefix, src.suffix, start);
        if (found && (!best || found->mtime_unix_s >= best->mtime_unix_s)) best = found;
      }
      if (best) os_report = util::utf8_lossy(best->path.filename().string());
    }
  }

  // The old marker has been read by now, as this write replaces it. ended_clean starts as false,
  // so a run that is killed without warning has already left the right answer on disk.
  Marker next{env.pid, env.now_unix_s, std::string(APP_VERSION), false, unclean, false};
  if (auto st = write_marker(marker_path, next); !st) {
    CZ_WARN("crash evidence: session marker not written at start: {}", st.error());
  }
  {
    std::lock_guard lock(mutex_);
    // Filled even when the write failed, so that a later change writes the whole marker again.
    slot_ = std::make_pair(marker_path, next);
  }
  std::string line = fmt::format(
      "[PREV_SESSION] verdict={} last_log_s={} boot_after_start={} consecutive_unclean={} during_recording={} "
      "kind={} panic_record={} os_report={}",
      verdict, last_log, boot_after, unclean, bool_text(during_recording), kind, panic_record, os_report);
  CZ_LOG_AT(util::LogLevel::Info, kVerdictTarget, "{}", line);
  return line;
}

// With set_recording true, value becomes the recording flag; otherwise value is ignored and the
// run is marked as ended clean. The lock is held during the write, so disk and memory see the
// changes in the same order.
void SessionTracker::update(bool set_recording, bool value) {
  std::lock_guard lock(mutex_);
  if (!slot_) return;
  Marker copy = slot_->second;
  if (set_recording) {
    copy.recording = value;
  } else {
    copy.ended_clean = true;
  }
  if (copy == slot_->second) return;
  if (auto st = write_marker(slot_->first, copy); !st) {
    CZ_WARN("crash evidence: session marker not written: {}", st.error());
    return;
  }
  // Reached only after a successful write. After a failure the slot still holds the old marker, so
  // repeating the call tries the write again.
  slot_->second = copy;
}

void SessionTracker::mark_recording(bool recording) { update(true, recording); }
void SessionTracker::mark_clean_exit() { update(false, true); }

std::optional<Marker> SessionTracker::current() const {
  std::lock_guard lock(mutex_);
  if (!slot_) return std::nullopt;
  return slot_->second;
}

SessionTracker& session() {
  static SessionTracker tracker;
  return tracker;
}

void start_session(const std::optional<fs::path>& app_data) {
  session().start_session(app_data, current_session_environment());
}
void mark_recording(bool recording) { session().mark_recording(recording); }
void mark_clean_exit() { session().mark_clean_exit(); }

}  // namespace corvane::app::crash_evidence
