#include "database/transcripts_repository.h"
#include "database/repository_sql.h"
#include "database/row_speaker_carry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utf8proc.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <unordered_map>

#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/path_within.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace corvane::database {

namespace {

constexpr std::string_view kLogTarget = "corvane::database::transcripts_repository";

// Scalar values of a UTF-8 text; invalid bytes stand for U+FFFD.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) out.push_back(util::utf8_next(s, pos));
  return out;
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) util::utf8_append(out, c);
  return out;
}

bool is_cased_letter(char32_t c) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT;
}

// Full Unicode lower-casing: the simple mapping of each character, plus the two special cases that matter here:
// U+0130 (capital I with dot) becomes "i" + U+0307, so the text grows by one character, and a capital sigma at
// the end of a word becomes the final sigma.
std::u32string to_lower_full(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c == 0x130) {
      out.push_back(U'i');
      out.push_back(0x307);
    } else if (c == 0x3A3) {
      bool after_letter = i > 0 && is_cased_letter(s[i - 1]);
      bool before_letter = i + 1 < s.size() && is_cased_letter(s[i + 1]);
      out.push_back(after_letter && !before_letter ? char32_t{0x3C2} : char32_t{0x3C3});
    } else {
      out.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

std::string lower_full(std::string_view s) { return encode_utf8(to_lower_full(decode_utf8(s))); }

using repo_sql::null;
using repo_sql::opt;
using repo_sql::Stmt;
using repo_sql::Value;
namespace sql = repo_sql;

std::mutex& deleted_check_mutex() {
  static std::mutex m;
  return m;
}
DeletedMeetingCheck& deleted_check() {
  static DeletedMeetingCheck check;
  return check;
}

bool was_deleted(const std::string& meeting_id) {
  DeletedMeetingCheck check;
  {
    std::lock_guard lock(deleted_check_mutex());
    check = deleted_check();
  }
  return check && check(meeting_id);
}

// A sequence number above the signed 64-bit range counts as none.
std::optional<std::int64_t> stored_sequence(const TranscriptSegment& s) {
  if (!s.sequence_id || *s.sequence_id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*s.sequence_id);
}

// Written straight into the text, byte for byte as the words' JSON tree would be written (rows are saved by the
// thousand, and building the tree first cost as much as the rest of their preparation).
Value words_value(const TranscriptSegment& s) {
  if (!s.words) return null();
  std::string text;
  util::CompactJsonWriter out(text);
  speech::write_json(out, *s.words);
  return text;
}

// Rolls back; a failing roll-back's error replaces the cause.
std::string rollback_error(sql::Transaction& tx, std::string cause) {
  if (auto r = tx.rollback(); !r) return r.error();
  return cause;
}

util::Result<TranscriptSearchResult> read_text_match(const Stmt& s, std::string_view query) {
  auto id = s.text("id");
  if (!id) return std::unexpected(id.error());
  auto title = s.text("title");
  if (!title) return std::unexpected(title.error());
  auto text = s.text("transcript");
  if (!text) return std::unexpected(text.error());
  auto ts = s.text("timestamp");
  if (!ts) return std::unexpected(ts.error());
  auto start = s.opt_real("audio_start_time");
  if (!start) return std::unexpected(start.error());
  return TranscriptSearchResult{std::move(*id), std::move(*title), get_match_context(*text, query), std::move(*ts),
                                *start};
}

// One meeting's channel rows (its "mic" and "system" segments without an assigned or detected speaker): whether
// there are any of each, the first start of each, and the smallest timestamp of both.
struct ChannelRow {
  std::string id;
  std::string title;
  std::optional<std::string> folder_path;
  std::optional<double> mic_start;
  std::optional<double> system_start;
  bool has_mic = false;
  bool has_system = false;
  std::optional<std::string> first_timestamp;
};

// A meeting's id, title and folder, the statement's first three columns (read by position: the label step lists
// every meeting); the figures stay empty.
util::Result<ChannelRow> read_channel_meeting(const Stmt& s) {
  ChannelRow r;
  auto id = s.statement().get_text(0);
  if (!id) return util::fail(id.error().text());
  auto title = s.statement().get_text(1);
  if (!title) return util::fail(title.error().text());
  auto folder = s.statement().get_opt_text(2);
  if (!folder) return util::fail(folder.error().text());
  r.id = std::move(*id);
  r.title = std::move(*title);
  r.folder_path = std::move(*folder);
  return r;
}

// The figures into `r`.
util::Status read_channel_figures(const Stmt& s, ChannelRow& r) {
  auto mic_start = s.opt_real("mic_start");
  if (!mic_start) return util::fail(mic_start.error());
  auto system_start = s.opt_real("system_start");
  if (!system_start) return util::fail(system_start.error());
  auto has_mic = s.integer("has_mic");
  if (!has_mic) return util::fail(has_mic.error());
  auto has_system = s.integer("has_system");
  if (!has_system) return util::fail(has_system.error());
  auto first_ts = s.opt_text("first_timestamp");
  if (!first_ts) return util::fail(first_ts.error());
  r.mic_start = *mic_start;
  r.system_start = *system_start;
  r.has_mic = *has_mic != 0;
  r.has_system = *has_system != 0;
  r.first_timestamp = std::move(*first_ts);
  return util::ok();
}

util::Result<ChannelRow> read_channel_row(const Stmt& s) {
  auto r = read_channel_meeting(s);
  if (!r) return r;
  if (auto f = read_channel_figures(s, *r); !f) return std::unexpected(f.error());
  return r;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The Host and Guest names of one meeting (the defaults, or the overrides of its metadata.json), with the
// lower-cased forms the needle is looked for in.
struct ChannelLabels {
  std::string host = "Host";
  std::string guest = "Guest";
  std::string host_lower = "host";
  std::string guest_lower = "guest";

  ChannelLabels() = default;
  explicit ChannelLabels(const ChannelLabelOverrides& o) {
    if (o.host_label) host_lower = lower_full(host = *o.host_label);
    if (o.guest_label) guest_lower = lower_full(guest = *o.guest_label);
  }
  bool either_holds(const std::string& needle) const {
    return contains(host_lower, needle) || contains(guest_lower, needle);
  }
};

// Each meeting folder's labels as last read, kept while its metadata.json is the same file (device, inode, size
// and modification time), so that a search costs one stat per meeting and reads only the files that changed. A
// file changed in the last seconds is read again every time: the file system's clock is coarse, and a rewrite
// of the same size within one tick (or a new file on a reused inode) would look unchanged. A folder is checked
// against the recordings root whenever its file is read; a kept entry stands for exactly the file that passed
// that check, since a link swapped into the path names another file. Holds the folders of the last search only.
//
// A search asks in two steps, so that the caller can leave out folders before any file is read: `known` answers
// without reading, `read` reads the rest. Both block on the file system; callers run them off their thread.
class ChannelLabelCache {
 public:
  // For each stored folder (none: the defaults), its labels where they need no read: no folder, no
  // metadata.json, or a kept file that is unchanged. None where the file must be read. Starts a search: the
  // entries of folders not named here are dropped.
  std::vector<std::optional<ChannelLabels>> known(const std::vector<const std::optional<std::string>*>& folders,
                                                  const std::filesystem::path& root) {
    std::lock_guard lock(mutex_);
    ++search_;
    // Kept files lie below the root: each is looked at from a handle of it, so a stat walks only the components
    // below the root. Without the handle, the whole path.
    const RootHandle handle(root);
    std::vector<std::optional<ChannelLabels>> out;
    out.reserve(folders.size());
    for (const auto* stored : folders) out.push_back(*stored ? kept(**stored, root, handle) : ChannelLabels());
    std::erase_if(entries_, [&](const auto& entry) { return entry.second.search != search_; });
    return out;
  }

  // The labels of each of these folders from its file, kept where the file has settled.
  std::vector<ChannelLabels> read(const std::vector<const std::string*>& folders, const std::filesystem::path& root) {
    std::lock_guard lock(mutex_);
    std::vector<ChannelLabels> out;
    out.reserve(folders.size());
    for (const auto* stored : folders) out.push_back(read_one(*stored, root));
    return out;
  }

  // Every folder's labels: what is known, and the rest read.
  std::vector<ChannelLabels> labels_of(const std::vector<const std::optional<std::string>*>& folders,
                                       const std::filesystem::path& root) {
    auto found = known(folders, root);
    std::vector<const std::string*> missing;
    for (std::size_t i = 0; i < folders.size(); ++i) {
      if (!found[i]) missing.push_back(&**folders[i]);
    }
    auto fresh = read(missing, root);
    std::vector<ChannelLabels> out;
    out.reserve(folders.size());
    std::size_t next = 0;
    for (auto& labels : found) out.push_back(labels ? std::move(*labels) : std::move(fresh[next++]));
    return out;
  }

 private:
  struct Entry {
    std::string root;
    std::filesystem::path file;  // the folder's metadata.json, as checked
    std::string below_root;      // `file` after the root and a separator, when it starts so; else empty
    struct stat identity {};
    ChannelLabels labels;
    std::uint64_t search = 0;  // the last search that found it unchanged or read it
  };

  class RootHandle {
   public:
    explicit RootHandle(const std::filesystem::path& root)
        : fd_(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
    ~RootHandle() {
      if (fd_ >= 0) ::close(fd_);
    }
    RootHandle(const RootHandle&) = delete;
    RootHandle& operator=(const RootHandle&) = delete;

    int stat(const Entry& entry, struct stat& out) const {
      if (fd_ >= 0 && !entry.below_root.empty()) return ::fstatat(fd_, entry.below_root.c_str(), &out, 0);
      return ::stat(entry.file.c_str(), &out);
    }

   private:
    int fd_;
  };

  static std::string below(const std::string& root, const std::filesystem::path& file) {
    const std::string prefix = root.ends_with('/') ? root : root + '/';
    const std::string& path = file.native();
    if (!path.starts_with(prefix) || path.size() == prefix.size() || path[prefix.size()] == '/') return {};
    return path.substr(prefix.size());
  }

  static bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  }

  std::optional<ChannelLabels> kept(const std::string& stored, const std::filesystem::path& root,
                                    const RootHandle& handle) {
    auto it = entries_.find(stored);
    if (it == entries_.end() || it->second.root != root.native()) return std::nullopt;
    Entry& entry = it->second;
    if (entry.search == search_) return entry.labels;  // a second meeting in the same folder
    struct stat now {};
    if (handle.stat(entry, now) != 0) {
      // Gone: the defaults without a word (a read would find no more); any other failure is the reader's to report.
      return errno == ENOENT ? std::optional<ChannelLabels>(ChannelLabels()) : std::nullopt;
    }
    if (!same_file(now, entry.identity)) return std::nullopt;
    entry.search = search_;
    return entry.labels;
  }

  ChannelLabels read_one(const std::string& stored, const std::filesystem::path& root) {
    // Read by this search already (a second meeting in the same folder).
    if (auto it = entries_.find(stored); it != entries_.end() && it->second.search == search_) return it->second.labels;
    // A stored folder is read only where it resolves inside the recordings root, as the folder views read it.
    const auto folder = util::folder_inside_root(root, stored);
    if (!folder) return {};
    Entry entry{root.native(), *folder / "metadata.json", {}, {}, {}, search_};
    entry.below_root = below(entry.root, entry.file);
    if (::stat(entry.file.c_str(), &entry.identity) != 0) {
      // Missing: the defaults without a word; any other failure is the reader's to report (and is not kept).
      return errno == ENOENT ? ChannelLabels() : ChannelLabels(read_channel_label_overrides(*folder));
    }
    entry.labels = ChannelLabels(read_channel_label_overrides(*folder));
    if (recently_changed(entry.identity)) return entry.labels;
    return entries_.insert_or_assign(stored, std::move(entry)).first->second.labels;
  }

  static bool recently_changed(const struct stat& file) {
    constexpr std::int64_t kSettledSeconds = 2;
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return file.st_mtim.tv_sec + kSettledSeconds >= now.tv_sec;
  }

  std::mutex mutex_;
  std::uint64_t search_ = 0;
  std::unordered_map<std::string, Entry> entries_;  // by stored folder
};

ChannelLabelCache& channel_label_cache() {
  static ChannelLabelCache cache;
  return cache;
}

// Runs blocking file work on a worker thread and waits for it, as the channel-label step's file reads must.
template <class Work>
auto off_thread(Work&& work) {
  return std::async(std::launch::async, std::forward<Work>(work)).get();
}

// The results of the rows whose label holds the needle: the host's, then the guest's, row by row.
std::vector<TranscriptSearchResult> channel_label_matches(const std::vector<ChannelRow>& rows,
                                                          const std::vector<ChannelLabels>& labels,
                                                          const std::string& needle) {
  std::vector<TranscriptSearchResult> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const std::string ts = row.first_timestamp.value_or("");
    if (row.has_mic && contains(labels[i].host_lower, needle)) {
      out.push_back({row.id, row.title, "Speaker: " + labels[i].host, ts, row.mic_start});
    }
    if (row.has_system && contains(labels[i].guest_lower, needle)) {
      out.push_back({row.id, row.title, "Speaker: " + labels[i].guest, ts, row.system_start});
    }
  }
  return out;
}

// The rows' folders, for the cache (the rows outlive its calls).
std::vector<const std::optional<std::string>*> folders_of(const std::vector<ChannelRow>& rows) {
  std::vector<const std::optional<std::string>*> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(&row.folder_path);
  return out;
}

// Which rows speak under a channel label. The partial indexes' own WHERE, repeated word for word: SQLite uses a
// partial index only for a statement whose WHERE holds the index's terms.
constexpr std::string_view kChannelRows =
    "t.assigned_meeting_speaker_id IS NULL AND t.detected_meeting_speaker_id IS NULL";

// Every meeting's figures in one pass over all of its rows: the reference form.
util::Result<std::vector<ChannelRow>> channel_rows_aggregated(Connection& db) {
  return sql::query<ChannelRow>(
      db,
      "SELECT m.id AS id, m.title AS title, m.folder_path AS folder_path, "
      "MIN(CASE WHEN t.speaker = 'mic' THEN t.audio_start_time END) AS mic_start, "
      "MIN(CASE WHEN t.speaker = 'system' THEN t.audio_start_time END) AS system_start, "
      "SUM(CASE WHEN t.speaker = 'mic' THEN 1 ELSE 0 END) > 0 AS has_mic, "
      "SUM(CASE WHEN t.speaker = 'system' THEN 1 ELSE 0 END) > 0 AS has_system, "
      "MIN(t.timestamp) AS first_timestamp "
      "FROM transcripts t JOIN meetings m ON m.id = t.meeting_id WHERE t.speaker IN ('mic', 'system') AND " +
          std::string(kChannelRows) + " GROUP BY m.id",
      {}, read_channel_row);
}

// One meeting's figures, each the first entry of a partial index: a few seeks, whatever the meeting's length.
// (MIN over an index skips its NULLs, as the aggregate does, and meets equal values in the same order.)
std::string channel_figures_statement() {
  const std::string rows(kChannelRows);
  auto of = [&](std::string_view index, std::string_view speaker) {
    return fmt::format("FROM transcripts t INDEXED BY {} WHERE t.meeting_id = ?1 AND t.speaker {} AND {}", index,
                       speaker, rows);
  };
  const std::string mic = of("idx_transcripts_channel_starts", "= 'mic'");
  const std::string system = of("idx_transcripts_channel_starts", "= 'system'");
  return fmt::format(
      "SELECT (SELECT MIN(t.audio_start_time) {0}) AS mic_start, (SELECT MIN(t.audio_start_time) {1}) AS "
      "system_start, EXISTS (SELECT 1 {0}) AS has_mic, EXISTS (SELECT 1 {1}) AS has_system, "
      "(SELECT MIN(t.timestamp) {2}) AS first_timestamp",
      mic, system, of("idx_transcripts_channel_timestamps", "IN ('mic', 'system')"));
}

// Whether a meeting has channel rows at all: one seek.
std::string channel_presence_statement() {
  return "SELECT EXISTS (SELECT 1 FROM transcripts t INDEXED BY idx_transcripts_channel_timestamps WHERE "
         "t.meeting_id = ?1 AND t.speaker IN ('mic', 'system') AND " +
         std::string(kChannelRows) + ") AS present";
}

// The same rows and labels as the reference form for the meetings whose label holds the needle, without
// touching the rows of the others, in two halves around the text matches. Made before them, it lists every
// meeting in id order (the grouped form's order) and starts the cache's check of their kept labels on a worker:
// those checks are a stat per meeting, which then runs beside the text statement instead of after it. `matching`
// waits for the check, reads the files of meetings that have channel rows (as the reference form reads them) and
// left the check without labels, then takes the figures of the meetings whose label holds the needle, dropping
// those without channel rows. Not movable: the worker reads the listed meetings in place.
class PendingChannelLabels {
 public:
  PendingChannelLabels(Connection& db, const std::filesystem::path& root)
      : root_(root),
        meetings_(sql::query<ChannelRow>(
            db, "SELECT m.id AS id, m.title AS title, m.folder_path AS folder_path FROM meetings m ORDER BY m.id", {},
            read_channel_meeting)) {
    if (!meetings_) return;
    try {
      known_ = std::async(std::launch::async,
                          [this] { return channel_label_cache().known(folders_of(*meetings_), root_); });
    } catch (...) {
      not_started_ = std::current_exception();
    }
  }
  PendingChannelLabels(const PendingChannelLabels&) = delete;
  PendingChannelLabels& operator=(const PendingChannelLabels&) = delete;
  // A search that ends early (its text statement failed) still waits here for the worker, which reads `meetings_`.
  ~PendingChannelLabels() {
    if (known_.valid()) known_.wait();
  }

  // Throws what the worker threw, or the failure to start it.
  util::Result<std::vector<ChannelRow>> matching(Connection& db, const std::string& needle,
                                                 std::vector<ChannelLabels>& labels) {
    if (!meetings_) return std::unexpected(meetings_.error());
    if (not_started_) std::rethrow_exception(not_started_);
    auto& meetings = *meetings_;
    auto found = known_.get();

    std::vector<std::size_t> to_read;
    std::vector<const std::string*> folders_to_read;
    const std::string presence = channel_presence_statement();
    for (std::size_t i = 0; i < meetings.size(); ++i) {
      if (found[i]) continue;
      auto present =
          sql::query<std::int64_t>(db, presence, {meetings[i].id}, [](const Stmt& s) { return s.integer("present"); });
      if (!present) return std::unexpected(present.error());
      if (present->empty() || present->front() == 0) continue;
      to_read.push_back(i);
      folders_to_read.push_back(&*meetings[i].folder_path);
    }
    if (!to_read.empty()) {
      auto read = off_thread([&] { return channel_label_cache().read(folders_to_read, root_); });
      for (std::size_t k = 0; k < to_read.size(); ++k) found[to_read[k]] = std::move(read[k]);
    }

    std::vector<ChannelRow> rows;
    const std::string figures = channel_figures_statement();
    for (std::size_t i = 0; i < meetings.size(); ++i) {
      if (!found[i] || !found[i]->either_holds(needle)) continue;
      ChannelRow& row = meetings[i];
      auto figured = sql::query<bool>(db, figures, {row.id}, [&](const Stmt& s) -> util::Result<bool> {
        if (auto f = read_channel_figures(s, row); !f) return std::unexpected(f.error());
        return true;
      });
      if (!figured) return std::unexpected(figured.error());
      if (!row.has_mic && !row.has_system) continue;
      rows.push_back(std::move(row));
      labels.push_back(std::move(*found[i]));
    }
    return rows;
  }

 private:
  const std::filesystem::path& root_;
  util::Result<std::vector<ChannelRow>> meetings_;
  std::exception_ptr not_started_;
  std::future<std::vector<std::optional<ChannelLabels>>> known_;
};

util::Result<std::int64_t> update_column(Connection& db, const std::string& meeting_id,
                                         const std::vector<std::pair<std::string, std::string>>& edits,
                                         std::string_view statement, bool speakers) {
  auto tx = sql::Transaction::begin(db, sql::Transaction::Mode::Immediate);
  if (!tx) return std::unexpected(tx.error());
  std::int64_t total = 0;
  for (const auto& [segment_id, value] : edits) {
    auto changed = sql::execute(db, statement, {value, segment_id, meeting_id});
    if (!changed) {
      if (speakers) {
        CZ_ERROR("Failed to update speaker for transcript {} in meeting {}: {}", segment_id, meeting_id,
                 changed.error());
      } else {
        CZ_ERROR("Failed to update transcript {} for meeting {}: {}", segment_id, meeting_id, changed.error());
      }
      return std::unexpected(rollback_error(*tx, changed.error()));
    }
    total += *changed;
  }
  if (speakers) {
    CZ_INFO("Updated speaker for {} transcript segments in meeting {}", total, meeting_id);
  } else {
    CZ_INFO("Updated {} transcript segments for meeting {}", total, meeting_id);
  }
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return total;
}

// The text matches of both searches: every row of `source` (the segments' table, with the plan's index clause)
// that passes `like_test`, then `tail`. With a prefilter only the index's candidates are tested; they include
// every row that can pass, so the answer is the scan's, byte for byte.
util::Result<std::vector<TranscriptSearchResult>> text_matches(Connection& db, const std::string& query,
                                                               std::string_view source,
                                                               const std::optional<std::string>& prefilter,
                                                               std::string_view like_test, std::string_view tail,
                                                               std::vector<Value> params) {
  std::string statement =
      "SELECT m.id AS id, m.title AS title, t.transcript AS transcript, t.timestamp AS timestamp, "
      "t.audio_start_time AS audio_start_time FROM " +
      std::string(source) + " JOIN meetings m ON m.id = t.meeting_id WHERE ";
  if (prefilter) {
    statement += "t.rowid IN (SELECT rowid FROM transcripts_fts WHERE transcripts_fts MATCH ?) AND ";
    params.insert(params.begin(), Value(*prefilter));
  }
  statement += like_test;
  statement += tail;
  return sql::query<TranscriptSearchResult>(db, statement, params,
                                            [&](const Stmt& s) { return read_text_match(s, query); });
}

}  // namespace

namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The snippet of a text of `length` characters whose lower-cased form holds the needle (`needle_length`
// characters) at character `found` (npos: nowhere); `piece(start, count)` gives the text's own characters.
template <class Piece>
std::string snippet(std::size_t found, std::size_t needle_length, std::size_t length, Piece&& piece) {
  constexpr std::size_t kSide = 100;
  constexpr std::size_t kNoMatchChars = 200;
  if (found == std::string::npos) return piece(0, std::min(length, kNoMatchChars));
  const std::size_t start = found > kSide ? found - kSide : 0;
  const std::size_t end = found + needle_length + kSide;
  std::string out;
  if (found > kSide) out += "...";
  if (start < length) out += piece(start, std::min(end, length) - start);
  if (end < length) out += "...";
  return out;
}

}  // namespace

std::string get_match_context(std::string_view text, std::string_view query) {
  // ASCII lower-cases byte for byte, so characters are bytes: most segments take this way, without decoding.
  if (is_ascii(text) && is_ascii(query)) {
    const std::string needle = ascii_lower(query);
    return snippet(ascii_lower(text).find(needle), needle.size(), text.size(),
                   [&](std::size_t start, std::size_t count) { return std::string(text.substr(start, count)); });
  }
  const std::u32string original = decode_utf8(text);
  const std::u32string needle = to_lower_full(decode_utf8(query));
  // Positions come from the lower-cased text and are applied to the original one.
  return snippet(to_lower_full(original).find(needle), needle.size(), original.size(),
                 [&](std::size_t start, std::size_t count) {
                   return encode_utf8(std::u32string_view(original).substr(start, count));
                 });
}

std::string escaped_like_pattern(std::string_view query) {
  std::string lowered = lower_full(query);
  std::string out = "%";
  for (char c : lowered) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

util::OrderedJson to_json(const TranscriptSearchResult& r) {
  util::OrderedJson j;
  j["id"] = r.id;
  j["title"] = r.title;
  j["matchContext"] = r.match_context;
  j["timestamp"] = r.timestamp;
  if (r.audio_start_time) j["audioStartTime"] = *r.audio_start_time;
  return j;
}

void set_deleted_meeting_check(DeletedMeetingCheck check) {
  std::lock_guard lock(deleted_check_mutex());
  deleted_check() = std::move(check);
}

ChannelLabelOverrides read_channel_label_overrides(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "metadata.json";
  std::string text;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err != ENOENT) {
      CZ_WARN("Failed to read channel label overrides at {}: {}; using defaults", util::redact_path(file),
              util::os_error_text(err));
    }
    return {};
  }
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      CZ_WARN("Failed to read channel label overrides at {}: {}; using defaults", util::redact_path(file),
              util::os_error_text(err));
      return {};
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  util::Json doc;
  try {
    doc = util::Json::parse(text);
  } catch (const std::exception& e) {
    CZ_WARN("Unparsable metadata.json at {}: {}; using default Host/Guest labels", util::redact_path(file), e.what());
    return {};
  }
  ChannelLabelOverrides out;
  if (!doc.is_object()) return out;
  auto label = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    std::string trimmed = trim_white(it->get<std::string>());
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  };
  out.host_label = label("host_label");
  out.guest_label = label("guest_label");
  return out;
}

namespace {

constexpr std::string_view kSegmentColumns =
    "id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration, speaker, words, sequence_id";
constexpr std::size_t kSegmentColumnCount = std::ranges::count(kSegmentColumns, ',') + 1;
// One row's parameters, a `?` per column.
constexpr std::string_view kSegmentRow = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
static_assert(std::ranges::count(kSegmentRow, '?') == kSegmentColumnCount);
// The speaker columns a save adds when rows take over the labels of the rows they replace.
constexpr std::string_view kRowSpeakerColumns = ", detected_meeting_speaker_id, assigned_meeting_speaker_id";
constexpr std::string_view kRowSpeakerRow = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::size_t kRowSpeakerColumnCount = kSegmentColumnCount + 2;
static_assert(std::ranges::count(kRowSpeakerRow, '?') == kRowSpeakerColumnCount);

// The speaker labels each new row takes, in the rows' order; null when the rows take none.
using RowSpeakerList = const std::vector<std::optional<RowSpeakers>>*;

// The INSERT of `rows` new rows of kSegmentColumns (and kRowSpeakerColumns with `speakers`), each bound by
// bind_segment_row.
std::string segment_insert_text(std::size_t rows, bool speakers = false) {
  const std::string_view row = speakers ? kRowSpeakerRow : kSegmentRow;
  std::string text = "INSERT INTO transcripts (" + std::string(kSegmentColumns) +
                     std::string(speakers ? kRowSpeakerColumns : "") + ") VALUES ";
  text.reserve(text.size() + rows * (row.size() + 2));
  for (std::size_t i = 0; i < rows; ++i) {
    if (i) text += ", ";
    text += row;
  }
  return text;
}

// The texts of a new row that the segment does not hold itself: its id and its words' JSON. They live here until
// the statement that binds them in place has run.
struct RowTexts {
  std::string id;
  std::optional<std::string> words;
};

RowTexts row_texts(const TranscriptSegment& seg, TranscriptsRepository::RowForm form) {
  const bool kept = form == TranscriptsRepository::RowForm::Kept;
  RowTexts texts;
  texts.id = kept ? seg.id : "transcript-" + util::random_uuid_v4();
  if (seg.words && !(kept && seg.words->empty())) {
    Value words = words_value(seg);
    texts.words = std::move(std::get<std::string>(words));
  }
  return texts;
}

// Binds a new row for the segment from `parameter` on, in kSegmentColumns' order, then the speaker columns when
// `speakers` is given, and moves `parameter` past them. The values are those a row of the segment stores, bound
// with the same types; texts are bound in place, so `meeting_id`, `seg` and `texts` must outlive the run.
util::Status bind_segment_row(Statement& stmt, int& parameter, const std::string& meeting_id,
                              const TranscriptSegment& seg, const RowTexts& texts,
                              const std::optional<RowSpeakers>* speakers) {
  auto check = [](DbStatus bound) -> util::Status {
    if (!bound) return util::fail(bound.error().text());
    return util::ok();
  };
  // In place: SQLite reads the text where it lies until the statement is reset or bound anew.
  auto text = [&](std::string_view value) -> util::Status {
    const int rc = sqlite3_bind_text64(stmt.raw(), parameter++, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK) return util::fail(fmt::format("binding parameter {} failed: {}", parameter - 1, sqlite3_errstr(rc)));
    return util::ok();
  };
  auto opt_text = [&](const std::optional<std::string>& value) {
    return value ? text(*value) : check(stmt.bind(parameter++, Null{}));
  };
  auto opt_real = [&](std::optional<double> value) {
    return check(value ? stmt.bind(parameter++, *value) : stmt.bind(parameter++, Null{}));
  };
  auto opt_integer = [&](std::optional<std::int64_t> value) {
    return check(value ? stmt.bind(parameter++, *value) : stmt.bind(parameter++, Null{}));
  };
  for (auto bound : {text(texts.id), text(meeting_id), text(seg.text), text(seg.timestamp),
                     opt_real(seg.audio_start_time), opt_real(seg.audio_end_time), opt_real(seg.duration),
                     opt_text(seg.speaker), opt_text(texts.words), opt_integer(stored_sequence(seg))}) {
    if (!bound) return bound;
  }
  if (speakers) {
    const RowSpeakers labels = speakers->value_or(RowSpeakers{});
    if (auto b = opt_integer(labels.detected); !b) return b;
    if (auto b = opt_integer(labels.assigned); !b) return b;
  }
  return util::ok();
}

}  // namespace

util::Status TranscriptsRepository::insert_segment_row(Connection& conn, const std::string& meeting_id,
                                                       const TranscriptSegment& seg) {
  auto stmt = conn.prepare(segment_insert_text(1));
  if (!stmt) return util::fail(stmt.error().text());
  const RowTexts texts = row_texts(seg, RowForm::Fresh);
  int parameter = 1;
  if (auto b = bind_segment_row(*stmt, parameter, meeting_id, seg, texts, nullptr); !b) return b;
  if (auto r = stmt->run(); !r) return util::fail(r.error().text());
  return util::ok();
}

namespace {

// Bounds a statement's text and program (about 20 KB of text per thousand rows) and its bound copies of the rows.
constexpr std::size_t kRowsPerStatement = 1000;

// As many rows as one statement may take: kRowsPerStatement, or fewer where the connection allows fewer
// parameters.
std::size_t rows_per_statement(Connection& conn, std::size_t columns) {
  const int parameters = sqlite3_limit(conn.raw(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  const std::size_t allowed = parameters > 0 ? static_cast<std::size_t>(parameters) / columns : 1;
  return std::clamp<std::size_t>(allowed, 1, kRowsPerStatement);
}

// One INSERT of every row of `segments`, in their order; `speakers` starts at the first of them. A statement of
// the full size comes back for every long transcript, so it is kept in the connection's cache (parsing ten thousand
// parameters costs about as much as inserting the rows); any other count is prepared for this one use (its text
// holds the count).
util::Status insert_in_one_statement(Connection& conn, const std::string& meeting_id,
                                     std::span<const TranscriptSegment* const> segments,
                                     TranscriptsRepository::RowForm form, const std::optional<RowSpeakers>* speakers,
                                     bool full_size) {
  const std::string text = segment_insert_text(segments.size(), speakers != nullptr);
  auto stmt = full_size ? conn.prepare(text) : conn.prepare_once(text);
  if (!stmt) return util::fail(stmt.error().text());
  // The rows' texts are bound where they lie (a thousand rows hold thousands of texts, and copying each into the
  // statement cost as much as its parsing); `texts` keeps the ones made here until the statement has run.
  std::vector<RowTexts> texts;
  texts.reserve(segments.size());
  int parameter = 1;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    texts.push_back(row_texts(*segments[i], form));
    if (auto b = bind_segment_row(*stmt, parameter, meeting_id, *segments[i], texts.back(),
                                  speakers ? speakers + i : nullptr);
        !b) {
      return b;
    }
  }
  auto ran = stmt->run();
  stmt->reset();  // nothing keeps pointing into `texts` once they go
  if (!ran) return util::fail(ran.error().text());
  return util::ok();
}

util::Status insert_rows(Connection& conn, const std::string& meeting_id,
                         const std::vector<const TranscriptSegment*>& segments, TranscriptsRepository::RowForm form,
                         RowSpeakerList speakers);

}  // namespace

// Many rows go in through statements of many rows each. The search index's insert trigger then runs inside a few
// statements: the full-text index writes its pending terms at every statement's savepoint, so row-by-row inserts
// would write one index segment per row and merge them over and over (about three times the cost of the rows
// themselves). The values are bound straight into the rows, so each reaches `transcripts` exactly as bound, and
// the rows go in in the order given, so the rowids follow it. A call that takes more than one statement runs
// them under a savepoint of its own: a failure in a later statement takes back the rows of the earlier ones, so
// the call stores every row or none, as a single statement does.
util::Status TranscriptsRepository::insert_segment_rows(Connection& conn, const std::string& meeting_id,
                                                        const std::vector<const TranscriptSegment*>& segments,
                                                        RowForm form) {
  return insert_rows(conn, meeting_id, segments, form, nullptr);
}

namespace {

util::Status insert_rows(Connection& conn, const std::string& meeting_id,
                         const std::vector<const TranscriptSegment*>& segments, TranscriptsRepository::RowForm form,
                         RowSpeakerList speakers) {
  using RowForm = TranscriptsRepository::RowForm;
  if (segments.empty()) return util::ok();
  if (segments.size() == 1 && form == RowForm::Fresh && !speakers) {
    return TranscriptsRepository::insert_segment_row(conn, meeting_id, *segments[0]);
  }
  const std::size_t per_statement = rows_per_statement(conn, speakers ? kRowSpeakerColumnCount : kSegmentColumnCount);
  const std::span<const TranscriptSegment* const> all(segments);
  const std::optional<RowSpeakers>* labels = speakers ? speakers->data() : nullptr;
  if (all.size() <= per_statement) {
    return insert_in_one_statement(conn, meeting_id, all, form, labels, all.size() == per_statement);
  }

  auto script = [&](std::string_view sql_text) -> util::Status {
    if (auto r = conn.execute_script(sql_text); !r) return util::fail(r.error().text());
    return util::ok();
  };
  if (auto r = script("SAVEPOINT insert_segment_rows"); !r) return r;
  for (std::size_t begin = 0; begin < all.size(); begin += per_statement) {
    const auto part = all.subspan(begin, std::min(per_statement, all.size() - begin));
    if (auto r = insert_in_one_statement(conn, meeting_id, part, form, labels ? labels + begin : nullptr,
                                         part.size() == per_statement);
        !r) {
      if (auto undone = script("ROLLBACK TO insert_segment_rows; RELEASE insert_segment_rows"); !undone) {
        CZ_ERROR("Could not take back the rows of a failed insert: {}", undone.error());
      }
      return r;
    }
  }
  return script("RELEASE insert_segment_rows");
}

}  // namespace

util::Result<std::string> TranscriptsRepository::save_transcript(Connection& db, const std::string& meeting_id,
                                                                 const std::string& title,
                                                                 const std::vector<TranscriptSegment>& segments,
                                                                 const std::optional<std::string>& folder_path) {
  if (was_deleted(meeting_id)) {
    CZ_INFO("save_transcript: refusing to resurrect recently-deleted meeting {}; dropping the late save", meeting_id);
    return meeting_id;
  }
  std::string id = meeting_id;
  if (is_blank(meeting_id)) {
    CZ_WARN("save_transcript called with empty meeting_id; falling back to UUID. This is a bug in the caller.");
    id = "meeting-" + util::random_uuid_v4();
  }
  auto tx = sql::Transaction::begin(db, sql::Transaction::Mode::Immediate);
  if (!tx) return std::unexpected(tx.error());
  const std::string now = sql::now_rfc3339();
  auto upsert = sql::execute(
      db,
      "INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?1, ?2, ?3, ?3, ?4) "
      "ON CONFLICT(id) DO UPDATE SET "
      "title = CASE WHEN TRIM(excluded.title) <> '' THEN excluded.title ELSE meetings.title END, "
      "updated_at = excluded.updated_at, folder_path = COALESCE(excluded.folder_path, meetings.folder_path)",
      {id, title, now, opt(folder_path)});
  if (!upsert) {
    CZ_ERROR("Failed to create meeting '{}': {}", util::redact_title(std::string_view(title)), upsert.error());
    return std::unexpected(rollback_error(*tx, upsert.error()));
  }
  CZ_INFO("Successfully created/updated meeting with id: {}", id);
  // The replacement rows take over the speakers of the rows they replace, so a diarization, a merge or a row
  // given to a manual speaker outlives the save whether or not the re-attribution that follows finds an artifact.
  std::vector<std::optional<RowSpeakers>> speakers;
  if (!segments.empty()) {
    auto carried = CarriedRowSpeakers::read(db, id);
    if (!carried) {
      CZ_ERROR("Failed to read the speakers of the transcript rows of meeting {}: {}", id, carried.error());
      return std::unexpected(rollback_error(*tx, carried.error()));
    }
    if (!carried->empty()) {
      speakers.reserve(segments.size());
      for (const auto& seg : segments) speakers.push_back(carried->for_segment(seg));
    }
    if (auto del = sql::execute(db, "DELETE FROM transcripts WHERE meeting_id = ?", {id}); !del) {
      CZ_ERROR("Failed to replace existing transcript rows for meeting {}: {}", id, del.error());
      return std::unexpected(rollback_error(*tx, del.error()));
    }
  }
  std::vector<const TranscriptSegment*> rows;
  rows.reserve(segments.size());
  for (const auto& seg : segments) rows.push_back(&seg);
  if (auto ins = insert_rows(db, id, rows, RowForm::Fresh, speakers.empty() ? nullptr : &speakers); !ins) {
    CZ_ERROR("Failed to save transcript segments for meeting {}: {}", id, ins.error());
    return std::unexpected(rollback_error(*tx, ins.error()));
  }
  CZ_INFO("Successfully saved {} transcript segments for meeting {}", segments.size(), id);
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return id;
}

util::Result<std::int64_t> TranscriptsRepository::insert_missing_segments(
    Connection& conn, const std::string& meeting_id, const std::vector<TranscriptSegment>& segments) {
  auto stored =
      sql::query<std::optional<std::int64_t>>(conn, "SELECT sequence_id FROM transcripts WHERE meeting_id = ?",
                                              {meeting_id}, [](const Stmt& s) { return s.opt_integer("sequence_id"); });
  if (!stored) return std::unexpected(stored.error());
  std::set<std::int64_t> seen;
  for (const auto& v : *stored) {
    if (v) seen.insert(*v);
  }
  if (!stored->empty() && seen.empty()) {
    CZ_INFO("[FINALIZE] legacy_rows_without_sequence_id meeting={}", meeting_id);
    return 0;
  }
  std::vector<const TranscriptSegment*> kept;
  if (stored->empty()) {
    for (const auto& seg : segments) kept.push_back(&seg);
  } else {
    for (const auto& seg : segments) {
      auto seq = stored_sequence(seg);
      if (seq && seen.insert(*seq).second) kept.push_back(&seg);
    }
  }
  if (auto r = insert_segment_rows(conn, meeting_id, kept); !r) return std::unexpected(r.error());
  return static_cast<std::int64_t>(kept.size());
}

util::Result<std::int64_t> TranscriptsRepository::insert_recovered_segments(
    Connection& conn, const std::string& meeting_id, const std::vector<TranscriptSegment>& segments) {
  std::set<std::int64_t> seen;
  std::vector<const TranscriptSegment*> kept;
  for (const auto& seg : segments) {
    auto seq = stored_sequence(seg);
    if (!seq || seen.insert(*seq).second) kept.push_back(&seg);
  }
  if (auto r = insert_segment_rows(conn, meeting_id, kept); !r) return std::unexpected(r.error());
  return static_cast<std::int64_t>(kept.size());
}

util::Result<std::vector<TranscriptSearchResult>> TranscriptsRepository::search_transcripts(
    Connection& db, const std::string& query, const std::filesystem::path& recordings_root, bool include_speakers,
    TextMatchLookup lookup) {
  if (is_blank(query)) return std::vector<TranscriptSearchResult>{};
  // The query's own % and _ stay wildcards here; the gateway's search escapes them.
  const std::string lowered = lower_full(query);
  const std::string pattern = "%" + lowered + "%";
  // In the order the store scans them, which is rowid order; the indexed lookup keeps it.
  const auto prefilter =
      lookup == TextMatchLookup::indexed ? trigram_prefilter(lowered, true) : std::optional<std::string>();
  // Indexed, the channel-label step starts first: its checks of the kept labels run while the text matches.
  std::optional<PendingChannelLabels> pending_channels;
  if (include_speakers && lookup == TextMatchLookup::indexed) pending_channels.emplace(db, recordings_root);
  auto results = text_matches(db, query, "transcripts t", prefilter, "LOWER(t.transcript) LIKE ?", " ORDER BY t.rowid",
                              {pattern});
  if (!results || !include_speakers) return results;
  const std::string needle = lower_full(trim_white(query));

  constexpr std::string_view kEffective =
      "COALESCE(t.assigned_meeting_speaker_id, t.detected_meeting_speaker_id) = ms.id";
  const std::string first_segment = std::string("FROM transcripts t WHERE t.meeting_id = ms.meeting_id AND ") +
                                    std::string(kEffective) + " ORDER BY t.audio_start_time ASC, t.id ASC LIMIT 1";
  auto speakers = sql::query<TranscriptSearchResult>(
      db,
      "SELECT m.id AS id, m.title AS title, ms.placeholder_label AS placeholder_label, sp.display_name AS "
      "display_name, "
      "(SELECT t.timestamp " +
          first_segment +
          ") AS timestamp, "
          "(SELECT t.audio_start_time " +
          first_segment +
          ") AS audio_start_time "
          "FROM meeting_speakers ms JOIN meetings m ON m.id = ms.meeting_id "
          "LEFT JOIN speaker_profiles sp ON sp.id = ms.bound_profile_id "
          "WHERE (LOWER(ms.placeholder_label) LIKE ?1 OR LOWER(COALESCE(sp.display_name, '')) LIKE ?1) "
          "AND EXISTS (SELECT 1 FROM transcripts t WHERE t.meeting_id = ms.meeting_id AND " +
          std::string(kEffective) + ")",
      {pattern}, [&](const Stmt& s) -> util::Result<TranscriptSearchResult> {
        auto id = s.text("id");
        if (!id) return std::unexpected(id.error());
        auto title = s.text("title");
        if (!title) return std::unexpected(title.error());
        auto label = s.text("placeholder_label");
        if (!label) return std::unexpected(label.error());
        auto display = s.opt_text("display_name");
        if (!display) return std::unexpected(display.error());
        auto ts = s.opt_text("timestamp");
        if (!ts) return std::unexpected(ts.error());
        auto start = s.opt_real("audio_start_time");
        if (!start) return std::unexpected(start.error());
        const std::string shown = (*display && contains(lower_full(**display), needle)) ? **display : *label;
        return TranscriptSearchResult{std::move(*id), std::move(*title), "Speaker: " + shown, ts->value_or(""), *start};
      });
  if (!speakers) {
    CZ_WARN("Diarization speaker search failed, skipping: {}", speakers.error());
  } else {
    std::move(speakers->begin(), speakers->end(), std::back_inserter(*results));
  }

  // Indexed: the labels first, then the figures of the meetings they match; scan: every meeting's figures first.
  try {
    std::vector<ChannelLabels> labels;
    util::Result<std::vector<ChannelRow>> channels = pending_channels
                                                         ? pending_channels->matching(db, needle, labels)
                                                         : channel_rows_aggregated(db);
    if (!channels) {
      CZ_WARN("Channel-label speaker search failed, skipping: {}", channels.error());
      return results;
    }
    if (lookup == TextMatchLookup::scan) {
      labels = off_thread([&] { return channel_label_cache().labels_of(folders_of(*channels), recordings_root); });
    }
    auto matches = channel_label_matches(*channels, labels, needle);
    std::move(matches.begin(), matches.end(), std::back_inserter(*results));
  } catch (const std::exception& e) {
    CZ_WARN("Channel-label speaker search task panicked, skipping: {}", e.what());
  } catch (...) {
    CZ_WARN("Channel-label speaker search task panicked, skipping: {}", "unknown error");
  }
  return results;
}

util::Result<PageLookup> TranscriptsRepository::page_lookup(Connection& db, const std::string& query,
                                                            std::int64_t limit, std::int64_t offset,
                                                            TextMatchLookup lookup) {
  if (lookup == TextMatchLookup::scan) return PageLookup::scan;
  auto chosen = choose_page_lookup(db, trigram_prefilter(lower_full(query), false), limit, offset);
  if (!chosen) return util::fail(chosen.error().text());
  return *chosen;
}

util::Result<std::vector<TranscriptSearchResult>> TranscriptsRepository::search_transcripts_page(
    Connection& db, const std::string& query, std::int64_t limit, std::int64_t offset, TextMatchLookup lookup) {
  if (is_blank(query)) return std::vector<TranscriptSearchResult>{};
  auto plan = page_lookup(db, query, limit, offset, lookup);
  if (!plan) return std::unexpected(plan.error());
  // Each form names its access path: left to itself, the planner could walk the page order for a rare term and
  // test every row on the way.
  std::string_view source = "transcripts t NOT INDEXED";
  std::optional<std::string> prefilter;
  if (*plan == PageLookup::prefilter) prefilter = trigram_prefilter(lower_full(query), false);
  if (*plan == PageLookup::ordered_walk) source = "transcripts t INDEXED BY idx_transcripts_page_order";
  return text_matches(db, query, source, prefilter, "LOWER(t.transcript) LIKE ? ESCAPE '\\'",
                      " ORDER BY t.audio_start_time, t.id LIMIT ? OFFSET ?",
                      {escaped_like_pattern(query), limit, offset});
}

util::Result<std::vector<TranscriptSearchResult>> TranscriptsRepository::search_transcripts_page_within(
    Connection& db, const std::string& query, const std::vector<std::string>& meeting_ids, std::int64_t limit,
    std::int64_t offset) {
  if (is_blank(query) || meeting_ids.empty()) return std::vector<TranscriptSearchResult>{};
  std::string ids = util::to_compact(util::OrderedJson(meeting_ids));
  // No access path is named: for a few meetings their segments by meeting id are the cheap way in, for a rare
  // term the index's candidates; the planner weighs both.
  return text_matches(db, query, "transcripts t", trigram_prefilter(lower_full(query), false),
                      "t.meeting_id IN (SELECT value FROM json_each(?)) AND LOWER(t.transcript) LIKE ? ESCAPE '\\'",
                      " ORDER BY t.audio_start_time, t.id LIMIT ? OFFSET ?",
                      {std::move(ids), escaped_like_pattern(query), limit, offset});
}

util::Result<std::int64_t> TranscriptsRepository::update_transcript_texts(
    Connection& db, const std::string& meeting_id, const std::vector<std::pair<std::string, std::string>>& edits) {
  return update_column(db, meeting_id, edits, "UPDATE transcripts SET transcript = ? WHERE id = ? AND meeting_id = ?",
                       false);
}

util::Result<std::int64_t> TranscriptsRepository::update_transcript_speakers(
    Connection& db, const std::string& meeting_id, const std::vector<std::pair<std::string, std::string>>& edits) {
  return update_column(db, meeting_id, edits, "UPDATE transcripts SET speaker = ? WHERE id = ? AND meeting_id = ?",
                       true);
}

util::Result<std::int64_t> TranscriptsRepository::update_assigned_speaker(
    Connection& db, const std::string& meeting_id, const std::string& segment_id,
    std::optional<std::int64_t> meeting_speaker_id) {
  return sql::execute(db, "UPDATE transcripts SET assigned_meeting_speaker_id = ? WHERE id = ? AND meeting_id = ?",
                      {opt(meeting_speaker_id), segment_id, meeting_id});
}

util::Result<std::string> TranscriptsRepository::save_transcript(const Pool& pool, const std::string& meeting_id,
                                                                 const std::string& title,
                                                                 const std::vector<TranscriptSegment>& segments,
                                                                 const std::optional<std::string>& folder_path) {
  return repo_sql::with_connection(
      pool, [&](Connection& c) { return save_transcript(c, meeting_id, title, segments, folder_path); });
}

util::Result<std::vector<TranscriptSearchResult>> TranscriptsRepository::search_transcripts(
    const Pool& pool, const std::string& query, const std::filesystem::path& recordings_root, bool include_speakers,
    TextMatchLookup lookup) {
  return repo_sql::with_connection(
      pool, [&](Connection& c) { return search_transcripts(c, query, recordings_root, include_speakers, lookup); });
}

util::Result<std::vector<TranscriptSearchResult>> TranscriptsRepository::search_transcripts_page(
    const Pool& pool, const std::string& query, std::int64_t limit, std::int64_t offset, TextMatchLookup lookup) {
  return repo_sql::with_connection(
      pool, [&](Connection& c) { return search_transcripts_page(c, query, limit, offset, lookup); });
}

util::Result<std::vector<TranscriptSearchResult>> TranscriptsRepository::search_transcripts_page_within(
    const Pool& pool, const std::string& query, const std::vector<std::string>& meeting_ids, std::int64_t limit,
    std::int64_t offset) {
  return repo_sql::with_connection(
      pool, [&](Connection& c) { return search_transcripts_page_within(c, query, meeting_ids, limit, offset); });
}

util::Result<std::int64_t> TranscriptsRepository::update_assigned_speaker(
    const Pool& pool, const std::string& meeting_id, const std::string& segment_id,
    std::optional<std::int64_t> meeting_speaker_id) {
  return repo_sql::with_connection(
      pool, [&](Connection& c) { return update_assigned_speaker(c, meeting_id, segment_id, meeting_speaker_id); });
}

util::Result<std::int64_t> TranscriptsRepository::update_transcript_texts(
    const Pool& pool, const std::string& meeting_id, const std::vector<std::pair<std::string, std::string>>& edits) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return update_transcript_texts(c, meeting_id, edits); });
}

util::Result<std::int64_t> TranscriptsRepository::update_transcript_speakers(
    const Pool& pool, const std::string& meeting_id, const std::vector<std::pair<std::string, std::string>>& edits) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return update_transcript_speakers(c, meeting_id, edits); });
}

}  // namespace corvane::database
