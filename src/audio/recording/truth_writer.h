// The writer of one raw backup track: it converts the feed's items of its track into 16-bit samples and anchor
// records and writes them in batches of at least 4,000 samples (250 ms) to the track's WAV file and journal in
// the truth folder, opening both lazily at the first write (a track that never delivered leaves no files).
//
// Failed writes never stop a recording: a failure opens an episode (one "[TRUTH_LOSS]" warning and one
// "truth_write_failed" notice); for 5 s nothing is tried and arriving samples are counted as lost; the next try
// first truncates both files back to their last good lengths and writes a loss record (kind 6, detail 2) with the
// lost count in front of the new anchors. `finish` writes the rest and fills the WAV size fields; a track whose
// last write failed is left open-sized (readers take the data to the end of the file).
//
// Owned by one thread; `SyncSet` is the only part shared (with the sync thread, under its own mutex).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "audio/capture/track_session.h"
#include "audio/recording/truth_files.h"

namespace corvane::audio::recording {

// Duplicated descriptors of the files being written, flushed every 5 s by the sync thread.
class SyncSet {
 public:
  SyncSet() = default;
  SyncSet(const SyncSet&) = delete;
  SyncSet& operator=(const SyncSet&) = delete;
  ~SyncSet();
  void add(int fd);
  // fdatasync on every handle; each failure is logged.
  void sync_all();

 private:
  std::mutex mutex_;
  std::vector<int> fds_;
};

// Items of a track queue: what the capture side pushes, plus the feed's own losses and restarts.
struct LossItem {
  std::uint64_t samples = 0;
  std::uint8_t cause = LOSS_QUEUE_FULL;
};
struct RestartItem {};
using FeedItem = std::variant<std::vector<float>, capture::AnchorEvent, LossItem, RestartItem>;

inline constexpr std::size_t FLUSH_SAMPLES = 4000;
inline constexpr std::uint64_t CLOCK_SPACING = 1600;
inline constexpr std::chrono::seconds RETRY_AFTER{5};

class TrackWriter {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  TrackWriter(std::uint8_t track, std::filesystem::path dir, std::shared_ptr<TruthFs> fs,
              std::shared_ptr<SyncSet> sync_set, std::shared_ptr<const NoticeCallback> notice);

  // Processes items in order; full batches are flushed as they fill.
  void handle(std::vector<FeedItem>& items, Instant now);
  // The final round: one last write (also during a failure episode), then the files are closed.
  void finish(Instant now);

  std::uint64_t samples_written() const { return samples_written_; }
  std::uint64_t episode_lost() const { return episode_lost_; }
  bool episode_open() const { return retry_at_.has_value(); }

 private:
  struct Files {
    std::unique_ptr<TruthFile> wav;
    std::unique_ptr<TruthFile> journal;
  };
  void handle_item(FeedItem& item, Instant now);
  void anchor(AnchorKind kind, std::uint8_t detail, std::uint64_t a, std::uint64_t b, std::uint64_t c);
  void flush(Instant now);
  util::Status open_files();
  util::Status write_batch();
  void fail_batch(const std::string& error, Instant now);
  void close_files();
  std::uint32_t position() const;

  std::uint8_t track_;
  std::filesystem::path dir_;
  std::shared_ptr<TruthFs> fs_;
  std::shared_ptr<SyncSet> sync_set_;
  std::shared_ptr<const NoticeCallback> notice_;
  std::vector<std::int16_t> pending_;
  std::vector<AnchorRecord> anchors_;
  std::optional<Files> files_;
  std::uint64_t wav_len_ = 0;
  std::uint64_t journal_len_ = 0;
  std::uint64_t samples_written_ = 0;
  std::uint64_t episode_lost_ = 0;
  std::optional<Instant> retry_at_;
  std::optional<std::uint64_t> last_clock_position_;
};

}  // namespace corvane::audio::recording
