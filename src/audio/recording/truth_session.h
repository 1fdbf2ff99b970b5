// Where a recording's raw backup tracks go, and the small file-name rules that tell the whole-meeting audio file
// apart from per-track and raw-track files.
//
// `start_session` runs once per recording, on a blocking worker, while capture threads already push into the feed:
// it decides the truth folder (the meeting folder itself when it lies on an internal disk and the recording keeps
// its audio; "truth-staging/<name>" of the application-data folder for a removable disk or no meeting folder;
// "temporary-audio/<name>" for network, unknown volumes and recordings that do not keep audio; both 0700),
// writes "truth-session.json" there (durably, 0600) and attaches the feed. With the backup off or its folder not
// writable it disarms the feed; the recording itself goes on.
//
// Volume kinds come from /proc/self/mountinfo (the longest mount point holding the path): network file systems
// are `Network`; a block device whose sysfs entry is removable or sits on USB is `Removable`; other mounts
// `Internal`; no matching mount `Unknown`. Free space comes from statvfs. Tests give their own `VolumeProbe`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "audio/recording/truth_feed.h"
#include "util/result.h"
#include "util/time_format.h"

namespace corvane::audio::session {
struct StartSnapshot;
}

namespace corvane::audio::recording {

enum class VolumeKind : std::uint8_t { Internal = 0, Removable = 1, Network = 2, Unknown = 3 };
enum class TruthPlace : std::uint8_t { RecordingFolder = 0, Staging = 1, Temporary = 2 };
std::string_view volume_kind_name(VolumeKind kind);
std::string_view truth_place_name(TruthPlace place);

inline constexpr std::string_view TRUTH_STAGING_DIR = "truth-staging";
inline constexpr std::string_view TEMPORARY_AUDIO_DIR = "temporary-audio";
inline constexpr std::string_view TRUTH_SESSION_FILE = "truth-session.json";

class VolumeProbe {
 public:
  virtual ~VolumeProbe() = default;
  virtual VolumeKind kind(const std::filesystem::path& path) = 0;
};
class OsVolumeProbe final : public VolumeProbe {
 public:
  VolumeKind kind(const std::filesystem::path& path) override;
};

// One mount of /proc/self/mountinfo.
struct MountEntry {
  std::filesystem::path mount_point;
  std::string fs_type;
  std::string device;  // "major:minor"
};
std::vector<MountEntry> parse_mountinfo(std::string_view text);
// The longest mount point holding `path` (whole components; on equal length the later entry).
const MountEntry* mount_of(const std::vector<MountEntry>& mounts, const std::filesystem::path& path);
bool is_network_fs(std::string_view fs_type);

VolumeKind volume_kind(const std::filesystem::path& path);
std::optional<std::uint64_t> available_space_at(const std::filesystem::path& path);
// Windows verbatim prefixes removed; any other path unchanged.
std::filesystem::path normalize_verbatim(const std::filesystem::path& path);

// ASCII letters, digits and "-" kept; every other character (not byte) becomes "_".
std::string sanitize_truth_name(std::string_view name);
std::pair<std::filesystem::path, TruthPlace> truth_dir(VolumeKind kind,
                                                       const std::optional<std::filesystem::path>& meeting_folder,
                                                       const std::filesystem::path& app_data, std::string_view name);

// What the start snapshot tells the backup: the `truth_writer` flag at start and the session key.
struct TruthStart {
  bool truth_writer = false;
  std::string session_key;
};
TruthStart truth_start_of(const session::StartSnapshot& snapshot);

struct SessionPlace {
  std::optional<std::filesystem::path> recording_folder;
  std::optional<std::filesystem::path> app_data_folder;
  std::optional<std::string> meeting_id;
  bool saves_to_folder = true;
};

struct TruthSession {
  std::string session_key;
  std::optional<std::string> meeting_id;
  std::optional<std::filesystem::path> recording_folder;
  std::filesystem::path truth_dir;
  TruthPlace place = TruthPlace::RecordingFolder;
  util::TimePoint started_at;
  // Two-space indented JSON without a trailing newline, keys in file order.
  std::string to_json() const;
};
// Writes truth-session.json into `dir` durably (0600); answers its path.
util::Result<std::filesystem::path> write_atomic(const std::filesystem::path& dir, const TruthSession& session);

struct TruthStarted {
  std::filesystem::path dir;
  TruthPlace place;
};
struct TruthSkipped {
  std::string reason;  // "no start snapshot", "flag off", "no local app-data folder", "truth folder not writable"
};
using TruthOutcome = std::variant<TruthStarted, TruthSkipped>;

TruthOutcome start_session(TruthFeed& feed, const std::optional<TruthStart>& start, const SessionPlace& place,
                           VolumeProbe& probe, AttachOptions attach = {});

// File-name rules (ASCII case-insensitive unless said).
bool is_track_file_name(std::string_view name);   // audio_truth_*, audio_mic*, audio_system*, *_post_aec*, *.anchors
bool is_truth_audio_name(std::string_view name);  // audio_truth_*.wav / .flac
bool purged_with_audio(std::string_view name);    // audio_truth_*, or exactly "truth-session.json"

inline constexpr std::string_view ONLY_TRACK_AUDIO =
    "this folder has only per-track audio; the whole-meeting file is missing";
// The first whole-meeting file of `folder` passing `filter` (by path); none, or the error ONLY_TRACK_AUDIO.
util::Result<std::optional<std::filesystem::path>> first_whole_meeting_file(
    const std::filesystem::path& folder, const std::function<bool(const std::filesystem::path&)>& filter);

// The whole-meeting audio file a retranscription would use: the first existing of audio.mp4, audio.m4a, …,
// else the first whole-meeting file; errors "No audio file found in: {}" or "<folder>: " + ONLY_TRACK_AUDIO.
util::Result<std::filesystem::path> find_audio_file(const std::filesystem::path& folder);

}  // namespace corvane::audio::recording
