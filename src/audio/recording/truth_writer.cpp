/*
 * Turns one track's feed items into a 16-bit WAV and a journal of anchors that refer to sample
 * positions in it. `handle` gathers samples and anchors in memory, `flush` writes them as one
 * batch, and `finish` writes the rest and fills in the WAV sizes. A failed batch is dropped and
 * counted, and writing pauses until the retry time; the next batch that succeeds first cuts both
 * files back to their last good length and journals the loss. `SyncSet` holds file descriptors for
 * syncing apart from the writers.
 */
#include "audio/recording/truth_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::audio::recording {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::truth";

// Low byte first: 0x01020304 gives 04 03 02 01. Larger values stick at 0xFFFFFFFF instead of
// wrapping to a small size.
std::array<std::uint8_t, 4> u32_le(std::uint64_t value) {
  const auto v = static_cast<std::uint32_t>(std::min<std::uint64_t>(value, 0xFFFFFFFFu));
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}
}  // namespace

// The set owns the descriptors given to `add`, so callers must not close them.
SyncSet::~SyncSet() {
  for (int fd : fds_) ::close(fd);
}

void SyncSet::add(int fd) {
  std::lock_guard lock(mutex_);
  fds_.push_back(fd);
}

// Holds the lock through all syncs, so an `add` waits until a slow disk is done. One failing
// descriptor is logged and the rest are still synced.
void SyncSet::sync_all() {
  std::lock_guard lock(mutex_);
  for (int fd : fds_) {
    if (::fdatasync(fd) != 0) CZ_WARN("[TRUTH] periodic sync failed: {}", util::os_error_text(errno));
  }
}

TrackWriter::TrackWriter(std::uint8_t track, std::filesystem::path dir, std::shared_ptr<TruthFs> fs,
                         std::shared_ptr<SyncSet> sync_set, std::shared_ptr<const NoticeCallback> notice)
    : track_(track), dir_(std::move(dir)), fs_(std::move(fs)), sync_set_(std::move(sync_set)),
      notice_(std::move(notice)) {
  // `flush` empties the buffer once it holds FLUSH_SAMPLES, so this reservation is not outgrown
  // and pushing samples doesn't reallocate.
  pending_.reserve(2 * FLUSH_SAMPLES);
}

// Includes samples still in memory, as an anchor belongs to the point reached in the stream, not
// to what is on disk. Lost samples don't count, so positions keep matching the file.
std::uint32_t TrackWriter::position() const {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(samples_written_ + pending_.size(), 0xFFFFFFFFu));
}

void TrackWriter::anchor(AnchorKind kind, std::uint8_t detail, std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  anchors_.push_back({static_cast<std::uint8_t>(kind), detail, position(), a, b, c});
}

void TrackWriter::handle(std::vector<FeedItem>& items, Instant now) {
  for (auto& item : items) handle_item(item, now);
}

void TrackWriter::handle_item(FeedItem& item, Instant now) {
  using Tag = capture::AnchorEvent::Tag;
  if (auto* samples = std::get_if<std::vector<float>>(&item)) {
    for (float x : *samples) {
      pending_.push_back(to_pcm16(x));
      if (pending_.size() >= FLUSH_SAMPLES) flush(now);
    }
  } else if (auto* e = std::get_if<capture::AnchorEvent>(&item)) {
    switch (e->tag) {
      case Tag::Sync: {
        const std::uint64_t at = position();
        // Clock anchors are thinned by distance in samples, not by time. The first one is always
        // taken.
        if (last_clock_position_ && at < *last_clock_position_ + CLOCK_SPACING) return;
        last_clock_position_ = at;
        anchor(AnchorKind::Clock, 0, e->host_time_ns, e->frame_index, e->position);
        break;
      }
      case Tag::PauseStart: anchor(AnchorKind::PauseStart, 0, e->host_time_ns, 0, e->position); break;
      case Tag::PauseEnd: anchor(AnchorKind::PauseEnd, 0, e->host_time_ns, 0, e->position); break;
      case Tag::RateChange:
        // Both rates share one field, the old one in the upper 32 bits: 48000 to 44100 is stored
        // as 48000 * 2^32 + 44100.
        anchor(AnchorKind::RateChange, 0, e->host_time_ns,
               (static_cast<std::uint64_t>(e->old_rate) << 32) | e->new_rate, e->position);
        break;
      case Tag::Gap:
        // The cause is stored plus one, so cause 0 becomes detail 1.
        anchor(AnchorKind::StreamEvent, static_cast<std::uint8_t>(static_cast<std::uint8_t>(e->cause) + 1),
               e->host_time_ns, e->resume_ns, 0);
        break;
    }
  } else if (auto* loss = std::get_if<LossItem>(&item)) {
    anchor(AnchorKind::Loss, loss->cause, 0, loss->samples, 0);
  } else {
    anchor(AnchorKind::Restart, 0, 0, 0, 0);
  }
}

// `files_` is set only after both headers are written. A failure before that leaves it empty, and
// the next try creates both files anew.
util::Status TrackWriter::open_files() {
  auto wav = fs_->create(dir_ / truth_wav_name(track_));
  if (!wav) return util::fail(wav.error());
  auto journal = fs_->create(dir_ / truth_journal_name(track_));
  if (!journal) return util::fail(journal.error());
  const auto wh = wav_header(1);
  const auto jh = journal_header(track_);
  if (auto w = (*wav)->write_all(wh); !w) return w;
  if (auto j = (*journal)->write_all(jh); !j) return j;
  for (auto* f : {wav->get(), journal->get()}) {
    // The descriptor passes to the sync set, which closes it; without a set it is closed here so
    // that it doesn't leak.
    if (auto fd = f->sync_handle(); fd && sync_set_) sync_set_->add(*fd);
    else if (fd) ::close(*fd);
  }
  files_ = Files{std::move(*wav), std::move(*journal)};
  wav_len_ = WAV_HEADER_BYTES;
  journal_len_ = JOURNAL_HEADER_BYTES;
  return {};
}

util::Status TrackWriter::write_batch() {
  if (!files_) {
    if (auto opened = open_files(); !opened) return opened;
  }
  // Still set means that the batch before failed, perhaps after writing a part. Both files are cut
  // to the lengths of the last complete batch, otherwise stray bytes would shift all later samples
  // and records.
  if (retry_at_) {
    if (auto t = files_->wav->truncate(wav_len_); !t) return t;
    if (auto t = files_->journal->truncate(journal_len_); !t) return t;
    const auto at = static_cast<std::uint32_t>(std::min<std::uint64_t>(samples_written_, 0xFFFFFFFFu));
    // Goes in front of this batch's anchors because the loss came before them. Its position is
    // where the file's sound resumes.
    anchors_.insert(anchors_.begin(),
                    AnchorRecord{static_cast<std::uint8_t>(AnchorKind::Loss), LOSS_WRITE_FAILURE, at, 0, episode_lost_, 0});
  }
  std::vector<std::uint8_t> samples(pending_.size() * 2);
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    const auto v = static_cast<std::uint16_t>(pending_[i]);
    samples[2 * i] = static_cast<std::uint8_t>(v);
    samples[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  std::vector<std::uint8_t> records;
  records.reserve(anchors_.size() * JOURNAL_RECORD_BYTES);
  for (const auto& r : anchors_) append_record(records, r);
  if (!samples.empty()) {
    if (auto w = files_->wav->write_all(samples); !w) return w;
  }
  if (!records.empty()) {
    if (auto w = files_->journal->write_all(records); !w) return w;
  }
  // Counted only after both writes succeeded, so a failure in either file makes the retry discard
  // the whole batch from both.
  wav_len_ += samples.size();
  journal_len_ += records.size();
  samples_written_ += pending_.size();
  return {};
}

// Logs and notifies on the first failure of an episode only; later failures just add to the count
// and move the retry time on.
void TrackWriter::fail_batch(const std::string& error, Instant now) {
  if (!retry_at_) {
    CZ_WARN("[TRUTH_LOSS] {} truth write failed in {}: {}; counting lost audio, next try in 5 s",
            truth_track_name(track_), util::redact_paths_in_text(dir_.string()), error);
    if (notice_ && *notice_) {
      (*notice_)(session::RecordingNotice{"truth_write_failed", session::NoticeSeverity::Warn,
                                          static_cast<session::Track>(track_),
                                          "Could not write the backup copy to disk. Recording continues.", error});
    }
    // Assigned, not added, because the total of an earlier episode is still in the field. If 800
    // samples fail here and 1600 are dropped while waiting, the loss record says 2400.
    episode_lost_ = pending_.size();
  } else {
    episode_lost_ += pending_.size();
  }
  retry_at_ = now + RETRY_AFTER;
  pending_.clear();
  anchors_.clear();
}

// Leaves both buffers empty on every path, so memory stays bounded while the disk fails.
void TrackWriter::flush(Instant now) {
  if (pending_.empty() && anchors_.empty()) return;
  // Inside the waiting time nothing touches the disk: samples are counted as lost, and the anchors
  // go with them.
  if (retry_at_ && now < *retry_at_) {
    episode_lost_ += pending_.size();
    pending_.clear();
    anchors_.clear();
    return;
  }
  auto written = write_batch();
  if (!written) {
    fail_batch(written.error(), now);
    return;
  }
  if (retry_at_) {
    CZ_INFO("[TRUTH] {} writes recovered; {} ms lost in the episode", truth_track_name(track_),
            episode_lost_ * 1000 / TRUTH_RATE);
  }
  retry_at_.reset();
  pending_.clear();
  anchors_.clear();
}

void TrackWriter::finish(Instant now) {
  // Ends the waiting time at once, so the last batch gets a try instead of being dropped.
  if (retry_at_) retry_at_ = now;
  flush(now);
  close_files();
}

void TrackWriter::close_files() {
  if (!files_) return;
  auto closed = [&]() -> util::Status {
    // The tail of the file may hold part of a batch, so no sizes are written that would vouch for
    // it.
    if (retry_at_) return util::fail("the last write failed");
    // The RIFF size leaves out the first 8 bytes of the file: 1060 bytes give 1052. The sizes go
    // in before the sync so that they reach the disk with the samples.
    const auto riff = u32_le(wav_len_ >= 8 ? wav_len_ - 8 : 0);
    if (auto w = files_->wav->write_at(4, riff); !w) return w;
    const auto data = u32_le(wav_len_ >= WAV_HEADER_BYTES ? wav_len_ - WAV_HEADER_BYTES : 0);
    if (auto w = files_->wav->write_at(56, data); !w) return w;
    if (auto s = files_->wav->sync_data(); !s) return s;
    return files_->journal->sync_data();
  }();
  if (closed) {
    CZ_INFO("[TRUTH] {} truth closed: {} samples in {}", truth_track_name(track_), samples_written_,
            util::redact_path(dir_));
  } else {
    CZ_WARN("[TRUTH] {} truth left open-sized ({}); readers take the data to the end of the file",
            truth_track_name(track_), closed.error());
  }
  files_.reset();
}

}  // namespace corvane::audio::recording
