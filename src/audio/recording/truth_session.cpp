/*
 * Picks the folder for a recording's raw backup, describes that choice on disk and then hands the
 * folder to the feed. `start_session` drives this: `volume_kind` climbs to an existing ancestor,
 * finds its mount and classifies it, `truth_dir` turns the kind into a path and a place, and
 * `write_atomic` stores the session description before `feed.attach` runs. Each refusal on the way
 * disarms the feed and answers a reason. The later functions sort files by name, which
 * `find_audio_file` uses to pick the whole-meeting audio. No state is kept between calls.
 */
#include "audio/recording/truth_session.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "audio/session/session_owner.h"
#include <fmt/format.h>

#include "util/durable_write.h"
#include "util/json.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::audio::recording {
namespace fs = std::filesystem;
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::truth";

// Climbs until something exists, so a folder that is yet to be created can still be placed on a
// volume: with only /data present, /data/meet/new answers /data. A path whose existence can't be
// checked counts as absent.
std::optional<fs::path> nearest_existing(const fs::path& path) {
  fs::path p = path;
  for (;;) {
    std::error_code ec;
    if (fs::exists(p, ec)) return p;
    if (!p.has_relative_path() || p.parent_path() == p) return std::nullopt;
    p = p.parent_path();
  }
}

// A file that can't be opened reads as empty text, which the callers here take as "no mounts" or
// "not removable" rather than as an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// mountinfo escapes space, tab, newline and backslash as three octal digits.
std::string unescape_mount(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() + 1 && std::isdigit(static_cast<unsigned char>(s[i + 1])) != 0) {
      // For \040 this is 0*64 + 4*8 + 0 = 32, a space.
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Compares whole components, not characters: /media/usb is a prefix of /media/usb/rec but not of
// /media/usb2.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

// A device without an entry under /sys/dev/block, as tmpfs and other mounts without a block device
// have none, counts as not removable.
bool sysfs_removable(const std::string& device) {
  std::error_code ec;
  const fs::path dev = fs::path("/sys/dev/block") / device;
  const fs::path real = fs::canonical(dev, ec);
  if (ec) return false;
  // The resolved path runs through the device's parents, so a USB disk is recognised even when its
  // removable flag reads 0.
  if (real.string().find("/usb") != std::string::npos) return true;
  // A partition's own directory has no removable file; the disk's directory above it does. For
  // sda1 the second candidate is the one that answers.
  for (const auto& candidate : {real / "removable", real.parent_path() / "removable"}) {
    if (read_text(candidate).starts_with("1")) return true;
  }
  return false;
}
}  // namespace

std::string_view volume_kind_name(VolumeKind kind) {
  switch (kind) {
    case VolumeKind::Internal: return "Internal";
    case VolumeKind::Removable: return "Removable";
    case VolumeKind::Network: return "Network";
    case VolumeKind::Unknown: return "Unknown";
  }
  // Reached just for a value outside the enumerators. Without a default case the compiler can warn
  // when a new kind is left out of the switch.
  return "Unknown";
}

std::string_view truth_place_name(TruthPlace place) {
  switch (place) {
    case TruthPlace::RecordingFolder: return "RecordingFolder";
    case TruthPlace::Staging: return "Staging";
    case TruthPlace::Temporary: return "Temporary";
  }
  return "Temporary";
}

// Lines that break off before the file system type are skipped; the others are still parsed, in
// table order, which `mount_of` relies on for ties.
std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    // id parent major:minor root mount-point options [optional fields] - fstype source super-options
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    if (!(fields >> id >> parent >> device >> root >> mount_point)) continue;
    std::string word;
    // The number of optional fields varies and may be zero, so the type can't be found by counting
    // words; the lone "-" marks where it follows.
    while (fields >> word && word != "-") {
    }
    std::string fs_type;
    if (!(fields >> fs_type)) continue;
    mounts.push_back({unescape_mount(mount_point), fs_type, device});
  }
  return mounts;
}

// The result points into `mounts`, so it is valid only while that vector lives unchanged. Null
// means that no mount point holds the path.
const MountEntry* mount_of(const std::vector<MountEntry>& mounts, const fs::path& path) {
  const MountEntry* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& m : mounts) {
    if (!starts_with_components(path, m.mount_point)) continue;
    const std::size_t len = m.mount_point.string().size();
    // With >= the later of two mounts on the same point wins, as it covers the earlier one.
    if (best == nullptr || len >= best_len) {
      best = &m;
      best_len = len;
    }
  }
  return best;
}

bool is_network_fs(std::string_view fs_type) {
  static constexpr std::array<std::string_view, 14> kNetwork = {
      "nfs", "nfs4", "cifs", "smb3", "smbfs", "sshfs", "fuse.sshfs", "9p", "afs", "ceph", "glusterfs",
      "fuse.rclone", "davfs", "fuse.davfs2"};
  return std::find(kNetwork.begin(), kNetwork.end(), fs_type) != kNetwork.end();
}

VolumeKind volume_kind(const fs::path& path) {
  auto existing = nearest_existing(path);
  if (!existing) return VolumeKind::Unknown;
  std::error_code ec;
  // The mount table lists resolved paths, so symlinks are followed first; a link in the home
  // folder to a network share would otherwise be judged by the home disk.
  fs::path canonical = fs::canonical(*existing, ec);
  if (ec) canonical = fs::absolute(*existing, ec);
  const auto mounts = parse_mountinfo(read_text("/proc/self/mountinfo"));
  const MountEntry* m = mount_of(mounts, canonical);
  if (m == nullptr) return VolumeKind::Unknown;
  if (is_network_fs(m->fs_type)) return VolumeKind::Network;
  return sysfs_removable(m->device) ? VolumeKind::Removable : VolumeKind::Internal;
}

VolumeKind OsVolumeProbe::kind(const fs::path& path) { return volume_kind(path); }

// Answers for the nearest existing ancestor, so it works before the folder is made. Any failure
// gives no value rather than 0, which would read as a full disk.
std::optional<std::uint64_t> available_space_at(const fs::path& path) {
  auto existing = nearest_existing(path);
  if (!existing) return std::nullopt;
  std::error_code ec;
  const fs::path canonical = fs::canonical(*existing, ec);
  if (ec) return std::nullopt;
  struct statvfs st {};
  if (::statvfs(normalize_verbatim(canonical).c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts blocks of f_frsize bytes that an unprivileged process may use: 1000 blocks of
  // 4096 bytes give 4,096,000. The cast comes first so that the product is formed in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

fs::path normalize_verbatim(const fs::path& path) {
  const std::string text = path.string();
  // The longer prefix must be tested first, because it also starts with the shorter one:
  // \\?\UNC\server\share becomes \\server\share, while \\?\C:\a becomes C:\a.
  if (text.starts_with("\\\\?\\UNC\\")) return fs::path("\\\\" + text.substr(8));
  if (text.starts_with("\\\\?\\")) return fs::path(text.substr(4));
  return path;
}

// Makes one path component out of any name: "Plan é/1" becomes "Plan___1" and ".." becomes "__".
// Different names can end up the same.
std::string sanitize_truth_name(std::string_view name) {
  std::string out;
  for (std::size_t pos = 0; pos < name.size();) {
    // `utf8_next` moves `pos` on, which is why the loop has no step of its own. The test against
    // 0x80 keeps the argument of isalnum in its valid range.
    const char32_t cp = util::utf8_next(name, pos);
    const bool kept = cp < 0x80 && (std::isalnum(static_cast<int>(cp)) != 0 || cp == U'-');
    out.push_back(kept ? static_cast<char>(cp) : '_');
  }
  return out;
}

// Only computes the path and creates nothing. An internal volume whose meeting folder is absent or
// not a directory falls through to staging; network and unknown kinds reach the last line.
std::pair<fs::path, TruthPlace> truth_dir(VolumeKind kind, const std::optional<fs::path>& meeting_folder,
                                          const fs::path& app_data, std::string_view name) {
  std::error_code ec;
  if (kind == VolumeKind::Internal && meeting_folder && fs::is_directory(*meeting_folder, ec)) {
    return {*meeting_folder, TruthPlace::RecordingFolder};
  }
  if (kind == VolumeKind::Internal || kind == VolumeKind::Removable) {
    return {app_data / TRUTH_STAGING_DIR / sanitize_truth_name(name), TruthPlace::Staging};
  }
  return {app_data / TEMPORARY_AUDIO_DIR / sanitize_truth_name(name), TruthPlace::Temporary};
}

// The writer stays off when the flag is missing or holds something other than a bool. If the flag
// occurs more than once, the last bool counts.
TruthStart truth_start_of(const session::StartSnapshot& snapshot) {
  TruthStart start{.truth_writer = false, .session_key = snapshot.session_key};
  for (const auto& f : snapshot.flags) {
    if (f.name == config::feature_flags::FlagName::TruthWriter) {
      if (const bool* on = std::get_if<bool>(&f.value)) start.truth_writer = *on;
    }
  }
  return start;
}

std::string TruthSession::to_json() const {
  // Bytes that aren't valid UTF-8 are replaced, so the stored text of such a path can differ from
  // its name on disk.
  auto text = [](const fs::path& p) { return util::utf8_lossy(normalize_verbatim(p).string()); };
  util::OrderedJson j = util::OrderedJson::object();
  j["version"] = 1;
  j["session_key"] = session_key;
  j["meeting_id"] = meeting_id ? util::OrderedJson(*meeting_id) : util::OrderedJson(nullptr);
  j["tracks"] = {"mic", "system"};
  j["recording_folder"] = recording_folder ? util::OrderedJson(text(*recording_folder)) : util::OrderedJson(nullptr);
  j["truth_dir"] = text(truth_dir);
  j["place"] = truth_place_name(place);
  j["started_at"] = util::rfc3339(started_at);
  j["clock"] = "CLOCK_MONOTONIC";
  return j.dump(2);
}

util::Result<fs::path> write_atomic(const fs::path& dir, const TruthSession& session) {
  const fs::path target = dir / TRUTH_SESSION_FILE;
  auto written = util::durable_atomic_write(target, std::string(TRUTH_SESSION_FILE) + ".tmp", session.to_json());
  if (!written) return util::fail(written.error());
  return target;
}

TruthOutcome start_session(TruthFeed& feed, const std::optional<TruthStart>& start, const SessionPlace& place,
                           VolumeProbe& probe, AttachOptions attach) {
  // Every early return below goes through this, so a feed that isn't attached is disarmed.
  auto skip = [&](std::string reason) {
    feed.disarm();
    return TruthOutcome{TruthSkipped{std::move(reason)}};
  };
  if (!start) {
    CZ_WARN("[TRUTH] no Start snapshot for this session: truth writer off");
    return skip("no start snapshot");
  }
  if (!start->truth_writer) {
    CZ_INFO("[TRUTH] truth_writer flag is off: truth writer off for this session");
    return skip("flag off");
  }
  if (!place.app_data_folder) {
    CZ_WARN("[TRUTH] no local app-data folder: truth writer off");
    return skip("no local app-data folder");
  }
  const VolumeKind probed = place.recording_folder ? probe.kind(*place.recording_folder) : VolumeKind::Unknown;
  // A recording that keeps no audio is treated like one on a network volume, which sends its truth
  // to the temporary place whatever disk its folder is on.
  const VolumeKind used = place.saves_to_folder ? probed : VolumeKind::Network;
  const std::string name = place.meeting_id ? *place.meeting_id : start->session_key;
  auto [dir, where] = truth_dir(used, place.recording_folder, *place.app_data_folder, name);

  // Called on the spot so that all preparation steps share one failure path. It must succeed
  // before the feed is attached: the session file is then already in the folder when track writing
  // can begin.
  util::Status prepared = [&]() -> util::Status {
    if (where != TruthPlace::RecordingFolder) {
      if (auto made = util::create_private_dirs(dir); !made) return made;
      std::error_code ec;
      // Replaces the mode even when the folder existed before with wider rights. The meeting
      // folder is left out of this branch and keeps its own mode.
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
      if (ec) return util::fail(util::os_error_text(ec.value()));
    }
    TruthSession session{start->session_key, place.meeting_id, place.recording_folder, dir, where,
                         util::now_utc()};
    auto written = write_atomic(dir, session);
    if (!written) return util::fail(written.error());
    return {};
  }();
  if (!prepared) {
    CZ_WARN("[TRUTH] could not prepare {} ({}): truth writer off", util::redact_paths_in_text(dir.string()),
            prepared.error());
    return skip("truth folder not writable");
  }
  // Logs the probed kind, not the one used for the choice, so a recording that keeps no audio
  // still shows its real volume.
  CZ_INFO("[TRUTH] writing {} truth for session {} to {} (volume {})", truth_place_name(where), start->session_key,
          util::redact_path(dir), volume_kind_name(probed));
  (void)feed.attach(dir, std::move(attach));
  return TruthStarted{dir, where};
}

// "Audio_Mic.mp4" and "talk_post_aec.wav" are track files, "audio.mp4" is not. A wider prefix such
// as "audio_" would also catch whole-meeting names.
bool is_track_file_name(std::string_view name) {
  const std::string n = util::ascii_lower(name);
  return n.starts_with("audio_truth_") || n.starts_with("audio_mic") || n.starts_with("audio_system") ||
         n.find("_post_aec") != std::string::npos || n.ends_with(".anchors");
}

bool is_truth_audio_name(std::string_view name) {
  const std::string n = util::ascii_lower(name);
  return n.starts_with("audio_truth_") && (n.ends_with(".wav") || n.ends_with(".flac"));
}

// The prefix is matched in any case, the session file name exactly. Side files such as
// audio_mic.mp4 don't match.
bool purged_with_audio(std::string_view name) {
  return util::ascii_lower(name).starts_with("audio_truth_") || name == TRUTH_SESSION_FILE;
}

// Has three outcomes: a path, no value when nothing passed the filter or the folder can't be
// opened, and an error when all that passed were track files. One whole-meeting file is enough to
// avoid the error.
util::Result<std::optional<fs::path>> first_whole_meeting_file(
    const fs::path& folder, const std::function<bool(const fs::path&)>& filter) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::optional<fs::path>{};
  std::vector<fs::path> candidates;
  bool per_track = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    if (!filter(p)) continue;
    const std::string name = p.filename().string();
    // A name that can't be read as text is counted with the track files, so it is not offered as
    // the meeting's audio but still leads to the error rather than to "nothing found".
    if (name.empty() || !util::is_valid_utf8(name) || is_track_file_name(name)) {
      per_track = true;
    } else {
      candidates.push_back(p);
    }
  }
  // Directory order is unspecified, so the smallest path is taken to make the choice repeatable:
  // a.wav before b.mp4.
  if (!candidates.empty()) return std::optional<fs::path>(*std::min_element(candidates.begin(), candidates.end()));
  if (per_track) return util::fail(std::string(ONLY_TRACK_AUDIO));
  return std::optional<fs::path>{};
}

util::Result<fs::path> find_audio_file(const fs::path& folder) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "audio.mp4", "audio.m4a", "audio.wav", "audio.mp3", "audio.flac", "audio.ogg", "recording.mp4", "audio.mkv",
      "audio.webm", "audio.wma"};
  for (auto name : kNames) {
    std::error_code ec;
    const fs::path p = folder / name;
    (void)fs::status(p, ec);
    if (!ec && fs::exists(p, ec)) return p;
  }
  // Reached when none of the fixed names exists. With "Standup.MP4" beside "audio_mic.mp4" it
  // answers the former; with the latter alone it fails. Journals don't pass the extension filter
  // and so don't count as track audio here.
  auto first = first_whole_meeting_file(folder, [](const fs::path& p) {
    static constexpr std::array<std::string_view, 10> kExt = {".mp4", ".m4a", ".wav", ".mp3", ".ogg",
                                                              ".aac", ".mkv", ".wma", ".flac", ".webm"};
    const std::string ext = util::ascii_lower(util::utf8_lossy(p.extension().string()));
    return std::find(kExt.begin(), kExt.end(), ext) != kExt.end();
  });
  if (!first) return util::fail(fmt::format("{}: {}", util::redact_path(folder), first.error()));
  if (*first) return **first;
  return util::fail(fmt::format("No audio file found in: {}", folder.string()));
}

}  // namespace corvane::audio::recording
