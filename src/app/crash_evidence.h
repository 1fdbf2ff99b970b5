// Evidence of how the previous run ended, left on disk and read at the next start:
//  - the header line "[APP_START] version=… git_sha=… …" identifying build and machine;
//  - the session marker "session.json" in the application-data folder (compact JSON), written at start with
//    ended_clean=false, rewritten when a recording starts or ends and when the run exits cleanly;
//  - at start, one "[PREV_SESSION] …" verdict line from the previous marker, the newest crash record in
//    logs/crashes and the newest system crash report (systemd-coredump, apport) since that run started.
// The crash records themselves are written by the hook in app/crash_evidence_hook.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/build_identity.h"
#include "util/result.h"

namespace corvane::app::crash_evidence {

using app::APP_VERSION;
using app::GIT_SHA;

// The executable name that system crash reports carry.
inline constexpr std::string_view EXECUTABLE_NAME = "CorvaneZyle";

struct Marker {
  std::uint32_t pid = 0;
  std::uint64_t start_unix_s = 0;
  std::string version;
  bool ended_clean = false;
  std::uint32_t consecutive_unclean = 0;
  bool recording = false;
  bool operator==(const Marker&) const = default;
};

// Compact JSON with the keys in field order.
std::string marker_to_json(const Marker& marker);
// All six keys with the right types are required; other keys are ignored. Anything else is nullopt.
std::optional<Marker> parse_marker(std::string_view text);
// Writes through "session.json.tmp" beside it, creating the folder (0700) when missing. File 0600.
util::Status write_marker(const std::filesystem::path& marker_path, const Marker& marker);

// White-space separated pieces joined by "_", or "unknown" when nothing remains.
std::string token(std::string_view text);

struct HeaderFacts {
  std::string version, git_sha, profile, os, os_version, arch;
  std::uint32_t pid = 0;
  bool emulated = false;
};
std::string build_header(const HeaderFacts& facts);
HeaderFacts current_header_facts();
// Built once per process (a forked child builds its own) from current_header_facts().
const std::string& header_line();

// The log folder (<app data>/logs) and the crash folder (<app data>/logs/crashes).
std::filesystem::path log_dir_of(const std::filesystem::path& app_data);
std::filesystem::path crash_dir_of(const std::filesystem::path& app_data);

// Remembers (once) the modification time of the newest "*.log" in the log folder, before this run logs.
void note_last_log(const std::optional<std::filesystem::path>& app_data);
std::optional<std::int64_t> last_log_unix_s();

struct FoundFile {
  std::filesystem::path path;
  std::int64_t mtime_unix_s = 0;
};
// The newest entry over all folders whose UTF-8 name has the prefix and suffix and was modified at or after
// `since_unix_s`. Unlistable folders and unreadable entries are skipped; on equal times the one listed last wins.
std::optional<FoundFile> newest_since(const std::vector<std::filesystem::path>& folders, std::string_view prefix,
                                      std::string_view suffix, std::int64_t since_unix_s);

// Where system crash reports of this program may appear.
struct ReportSource {
  std::filesystem::path folder;
  std::string prefix, suffix;
};
std::vector<ReportSource> system_report_sources();

// What start_session reads from the machine; tests give their own.
struct SessionEnvironment {
  std::optional<std::uint64_t> boot_unix_s;
  std::vector<ReportSource> report_sources;
  std::uint64_t now_unix_s = 0;
  std::optional<std::int64_t> last_log_unix_s;
  std::uint32_t pid = 0;
};
SessionEnvironment current_session_environment();

// Session marker slot of one run. The process uses session(); tests make their own.
class SessionTracker {
 public:
  // Logs the header, reads the previous marker, logs the verdict and writes the new marker. Returns the verdict
  // line (empty when there is no app-data folder).
  std::string start_session(const std::optional<std::filesystem::path>& app_data, const SessionEnvironment& env);
  void mark_recording(bool recording);
  void mark_clean_exit();
  std::optional<Marker> current() const;

 private:
  void update(bool set_recording, bool value);
  mutable std::mutex mutex_;
  std::optional<std::pair<std::filesystem::path, Marker>> slot_;
};

SessionTracker& session();

// The process-wide calls: the setup sequence, the recording session owner and the exit sequence use these.
void start_session(const std::optional<std::filesystem::path>& app_data);
void mark_recording(bool recording);
void mark_clean_exit();

}  // namespace corvane::app::crash_evidence
