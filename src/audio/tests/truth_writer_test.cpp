/*
 * Exercises the truth recording from its byte formats up to whole sessions. The writer tests call
 * TrackWriter directly and pass made-up instants to handle and finish, so batching and retry
 * timing need no real waiting. The feed tests claim a token, push items, attach a folder, close,
 * and call wait_writers_ended before they read the files, because the writing happens in the
 * background. File checks rest on two rules: a WAV is 60 header bytes plus 2 per sample, and
 * journal records are placed by sample position.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "audio/recording/truth_feed.h"
#include "audio/recording/truth_files.h"
#include "audio/recording/truth_session.h"
#include "audio/recording/truth_writer.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::audio::recording {
namespace {
namespace fs = std::filesystem;
using capture::AnchorEvent;
using capture::Track;
using Instant = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes_of(const fs::path& p) {
  auto text = util::testing::read_file(p);
  return {text.begin(), text.end()};
}
// Reads in the host's byte order, so the little-endian WAV fields compare correctly only on a
// little-endian host. The caller must keep at + 4 within the buffer.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}
// Uses EXPECT because gtest's fatal checks need a function returning void. A failed parse yields
// an empty list, so callers assert the count before indexing.
std::vector<AnchorRecord> journal_of(const fs::path& p) {
  auto parsed = parse_journal(bytes_of(p));
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed ? parsed->records : std::vector<AnchorRecord>{};
}

// Files that fail while `failing` is set (creation included), otherwise write through to real files.
struct FlakyFs final : TruthFs {
  struct File final : TruthFile {
    std::unique_ptr<TruthFile> real;
    // Points at the switch in the owning FlakyFs, so a test can start or end a failure on files
    // already open. The FlakyFs must outlive its files.
    const bool* failing;
    util::Status gate() const { return *failing ? util::fail("No space left on device") : util::ok(); }
    util::Status write_all(std::span<const std::uint8_t> b) override {
      if (auto g = gate(); !g) return g;
      return real->write_all(b);
    }
    util::Status write_at(std::uint64_t o, std::span<const std::uint8_t> b) override {
      if (auto g = gate(); !g) return g;
      return real->write_at(o, b);
    }
    // Not gated: the file can still be cut back while writes are failing.
    util::Status truncate(std::uint64_t l) override { return real->truncate(l); }
    util::Status sync_data() override { return real->sync_data(); }
    std::optional<int> sync_handle() override { return std::nullopt; }
  };
  bool failing = false;
  util::Result<std::unique_ptr<TruthFile>> create(const fs::path& p) override {
    auto real = OsFs().create(p);
    if (!real) return util::fail(real.error());
    auto f = std::make_unique<File>();
    f->real = std::move(*real);
    f->failing = &failing;
    return std::unique_ptr<TruthFile>(std::move(f));
  }
};

std::vector<FeedItem> samples(std::size_t n, float value = 0.25f) {
  std::vector<FeedItem> items;
  items.emplace_back(std::vector<float>(n, value));
  return items;
}

// The chunk at 36 has 8 bytes of id and size plus 8 of payload, which puts "data" at 52, its size
// at 56 and the first sample at 60. Byte 44, the first of that payload, carries the track number
// given to wav_header.
TEST(TruthFiles, HeaderSamplesAndJournalParse) {
  const auto h = wav_header(1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data()), 4), "RIFF");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&h[36]), 4), "czr1");
  EXPECT_EQ(h[44], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&h[52]), 4), "data");
  // Input is clamped to -1 to 1 and scaled by 32767, so the low end is -32767, not -32768. For 0.5
  // the product 16383.5 rounds to 16384, and NaN becomes silence.
  EXPECT_EQ(to_pcm16(1.5f), 32767);
  EXPECT_EQ(to_pcm16(-1.5f), -32767);
  EXPECT_EQ(to_pcm16(0.5f), 16384);
  EXPECT_EQ(to_pcm16(std::numeric_limits<float>::quiet_NaN()), 0);

  auto jh = journal_header(1);
  std::vector<std::uint8_t> j(jh.begin(), jh.end());
  append_record(j, {1, 0, 7, 100, 2, 3});
  append_record(j, {6, 1, 9, 0, 5, 0});
  // Five stray bytes imitate a record cut off mid-write. The parser keeps the two complete records
  // and reports the rest as torn_tail instead of failing.
  j.insert(j.end(), 5, 0xAB);
  auto parsed = parse_journal(j);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->records.size(), 2u);
  EXPECT_EQ(parsed->torn_tail, 5u);
  EXPECT_EQ(parsed->track, 1);
  EXPECT_EQ(parsed->records[0], (AnchorRecord{1, 0, 7, 100, 2, 3}));
  EXPECT_EQ(parse_journal(std::span(j).first(31)).error(), "not a truth anchors journal");
  for (std::uint8_t bad : {0, 8}) {
    auto k = std::vector<std::uint8_t>(jh.begin(), jh.end());
    append_record(k, {bad, 0, 0, 0, 0, 0});
    EXPECT_EQ(parse_journal(k).error(), "record 0 has an unknown kind " + std::to_string(bad));
  }
  j[8] = 2;
  EXPECT_EQ(parse_journal(j).error(), "anchors journal version 2 is not supported");
}

// With one sample fewer than the 4000 that trigger a write, handle only buffers and finish must
// flush. The 3999 samples take 7998 bytes, so the file has 60 + 7998 = 8058, and the size at
// offset 4 leaves out the first 8: 8050.
TEST(TruthWriter, ARecordingOfOneShortBatchIsWrittenAtTheEndAndClosed) {
  util::testing::TempDir dir("cz-truth");
  TrackWriter writer(0, dir.path(), std::make_shared<OsFs>(), nullptr, nullptr);
  auto items = samples(3999);
  writer.handle(items, Instant{});
  EXPECT_FALSE(fs::exists(dir / "audio_truth_mic.wav"));  // below one batch: nothing written yet
  writer.finish(Instant{});
  auto wav = bytes_of(dir / "audio_truth_mic.wav");
  EXPECT_EQ(wav.size(), 8058u);
  EXPECT_EQ(u32_at(wav, 4), 8050u);
  EXPECT_EQ(u32_at(wav, 56), 7998u);
  EXPECT_EQ(util::testing::mode_of(dir / "audio_truth_mic.wav"), 0600u);
  EXPECT_EQ(util::testing::mode_of(dir / "audio_truth_mic.anchors"), 0600u);
}

// Thinning measures from the last anchor kept, not the last one seen: the sync at 1600 stays
// although it is only 600 samples after the dropped one. A record's third field is the sample
// position reached so far, here 1000 + 600. The loss of 7 does not advance it, so the restart
// behind it is still at 1600.
TEST(TruthWriter, ClockAnchorsAreThinnedAndEventsMapToRecords) {
  util::testing::TempDir dir("cz-truth");
  TrackWriter writer(1, dir.path(), std::make_shared<OsFs>(), nullptr, nullptr);
  std::vector<FeedItem> items;
  items.emplace_back(AnchorEvent::sync(1000, 10, 0));
  items.emplace_back(std::vector<float>(1000, 0.f));
  items.emplace_back(AnchorEvent::sync(2000, 20, 1000));  // 1,000 samples later: skipped
  items.emplace_back(std::vector<float>(600, 0.f));
  items.emplace_back(AnchorEvent::sync(3000, 30, 1600));  // 1,600 later: kept
  items.emplace_back(AnchorEvent::rate_change(48000, 44100, 4000, 1600));
  items.emplace_back(AnchorEvent::gap(capture::GapCause::FrameJump, 5000, 6000));
  items.emplace_back(LossItem{7, LOSS_QUEUE_FULL});
  items.emplace_back(RestartItem{});
  writer.handle(items, Instant{});
  writer.finish(Instant{});
  auto records = journal_of(dir / "audio_truth_system.anchors");
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[0], (AnchorRecord{1, 0, 0, 1000, 10, 0}));
  EXPECT_EQ(records[1], (AnchorRecord{1, 0, 1600, 3000, 30, 1600}));
  // Both rates share one 64-bit field: the first argument of rate_change in the upper 32 bits, the
  // second in the lower.
  EXPECT_EQ(records[2], (AnchorRecord{4, 0, 1600, 4000, (48000ull << 32) | 44100, 1600}));
  EXPECT_EQ(records[3], (AnchorRecord{5, 2, 1600, 5000, 6000, 0}));
  EXPECT_EQ(records[4], (AnchorRecord{6, 1, 1600, 0, 7, 0}));
  EXPECT_EQ(records[5], (AnchorRecord{7, 0, 1600, 0, 0, 0}));
}

// The failure at 1 s starts a 5 s pause without attempts, so the batch at 5.9 s is lost although
// writes would work again; the one at 6 s is tried and succeeds. Batches two and three make up the
// 8000 lost samples, or 500 ms. The file holds batches one and four, 60 + 2 * 8000 bytes, and a
// single loss record marks the hole at sample 4000.
TEST(TruthWriter, AFailureEpisodeBacksOffTruncatesAndRecordsTheLoss) {
  util::testing::TempDir dir("cz-truth");
  util::testing::LogCapture logs;
  auto flaky = std::make_shared<FlakyFs>();
  std::vector<session::RecordingNotice> notices;
  auto notice = std::make_shared<const NoticeCallback>([&](const session::RecordingNotice& n) { notices.push_back(n); });
  TrackWriter writer(0, dir.path(), flaky, nullptr, notice);
  const Instant t0{};
  auto first = samples(4000);
  writer.handle(first, t0);  // written
  flaky->failing = true;
  auto second = samples(4000);
  writer.handle(second, t0 + 1s);  // fails: episode opens
  EXPECT_TRUE(writer.episode_open());
  flaky->failing = false;
  auto third = samples(4000);
  writer.handle(third, t0 + 5900ms);  // 4.9 s after the failure: not tried, counted as lost
  EXPECT_EQ(writer.episode_lost(), 8000u);
  EXPECT_EQ(fs::file_size(dir / "audio_truth_mic.wav"), 60u + 8000u);
  auto fourth = samples(4000);
  writer.handle(fourth, t0 + 6s);
  EXPECT_FALSE(writer.episode_open());
  writer.finish(t0 + 6s);

  EXPECT_EQ(fs::file_size(dir / "audio_truth_mic.wav"), 60u + 16000u);
  auto records = journal_of(dir / "audio_truth_mic.anchors");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (AnchorRecord{6, 2, 4000, 0, 8000, 0}));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].code, "truth_write_failed");
  EXPECT_EQ(notices[0].track, session::Track::Mic);
  EXPECT_EQ(logs.count_containing("[TRUTH_LOSS] mic truth write failed in"), 1u);
  EXPECT_EQ(logs.count_containing("[TRUTH] mic writes recovered; 500 ms lost in the episode"), 1u);
}

// The last 100 samples are too few for a batch, so the failing write happens in finish. The size
// at offset 4 then stays 0xFFFFFFFF instead of giving a length that was not completed.
TEST(TruthWriter, AWriteThatStillFailsAtTheEndLeavesTheFileOpenSized) {
  util::testing::TempDir dir("cz-truth");
  util::testing::LogCapture logs;
  auto flaky = std::make_shared<FlakyFs>();
  TrackWriter writer(0, dir.path(), flaky, nullptr, nullptr);
  auto first = samples(4000);
  writer.handle(first, Instant{});
  flaky->failing = true;
  auto rest = samples(100);
  writer.handle(rest, Instant{});
  writer.finish(Instant{});
  auto wav = bytes_of(dir / "audio_truth_mic.wav");
  EXPECT_EQ(u32_at(wav, 4), 0xFFFFFFFFu);
  EXPECT_EQ(logs.count_containing("truth left open-sized"), 1u);
}

// A level reports once per DiskWatch, so repeated checks stay quiet. 499,999,999 bytes gives a log
// line and the notice, 999,999,999 only a log line, and an unknown free space nothing.
TEST(DiskWatchTest, NoticeOnceUnderHalfAGigabyteAndOneLineUnderOne) {
  util::testing::LogCapture logs;
  int raised = 0;
  NoticeCallback notice = [&](const session::RecordingNotice& n) {
    EXPECT_EQ(n.code, "disk_low");
    ++raised;
  };
  DiskWatch full;
  full.check(499'999'999, &notice);
  full.check(499'999'999, &notice);
  EXPECT_EQ(raised, 1);
  DiskWatch low;
  low.check(999'999'999, &notice);
  low.check(999'999'999, &notice);
  low.check(std::nullopt, &notice);
  EXPECT_EQ(raised, 1);
  EXPECT_EQ(logs.count_containing("[TRUTH] disk space low: 999999999 bytes free"), 1u);
  EXPECT_EQ(logs.count_containing("[TRUTH] disk almost full: 499999999 bytes free"), 1u);
}

// Thirty pushes of 16,000 samples fill the queue to its limit of 480,000, and the next sample is
// refused but counted. That loss is recorded at position 480,000 ahead of the pause event, which
// keeps the journal in order. The later 512 samples bring the file to 60 + 2 * 480,512 bytes.
TEST(TruthFeedTest, BufferedSamplesBeyondThirtySecondsBecomeOneLossRecord) {
  util::testing::TempDir dir("cz-truth");
  TruthFeed feed;
  const auto token = feed.claim(Track::Mic);
  for (int i = 0; i < 30; ++i) feed.push(Track::Mic, token, std::vector<float>(16'000, 0.1f), 16'000);
  EXPECT_EQ(feed.queued_samples(Track::Mic), 480'000u);
  feed.push(Track::Mic, token, std::vector<float>(1, 0.1f), 1);  // refused
  EXPECT_EQ(feed.queued_samples(Track::Mic), 480'000u);
  feed.push(Track::Mic, token, AnchorEvent::pause_start(5, 6), 0);  // events are never refused: the loss goes first
  ASSERT_TRUE(feed.attach(dir.path(), {.free_space = [](const fs::path&) { return std::nullopt; }}));
  // Waits up to about 5 s for the queue to drain; a push into a full queue would be refused and
  // change the file size.
  for (int i = 0; i < 1000 && feed.queued_samples(Track::Mic) > 0; ++i) std::this_thread::sleep_for(5ms);
  feed.push(Track::Mic, token, std::vector<float>(512, 0.1f), 512);
  feed.close();
  ASSERT_TRUE(feed.wait_writers_ended(10s));
  auto records = journal_of(dir / "audio_truth_mic.anchors");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (AnchorRecord{6, 1, 480'000, 0, 1, 0}));
  EXPECT_EQ(records[1].kind, 2);
  EXPECT_EQ(fs::file_size(dir / "audio_truth_mic.wav"), 60u + 2u * 480'512u);
  EXPECT_FALSE(fs::exists(dir / "audio_truth_system.wav"));  // a silent track leaves no files
}

// A new claim makes the previous token stale. The first claim leaves no record; the second adds a
// restart at sample 100, behind what the old token had delivered. The stale push is dropped,
// leaving 100 + 50 samples, or 300 bytes.
TEST(TruthFeedTest, ASecondClaimRecordsARestartAndDropsTheOldThreadsPushes) {
  util::testing::TempDir dir("cz-truth");
  TruthFeed feed;
  const auto old_token = feed.claim(Track::System);
  feed.push(Track::System, old_token, std::vector<float>(100, 0.f), 100);
  const auto token = feed.claim(Track::System);
  EXPECT_GT(token, old_token);
  feed.push(Track::System, old_token, std::vector<float>(100, 0.f), 100);  // dropped
  feed.push(Track::System, token, std::vector<float>(50, 0.f), 50);
  ASSERT_TRUE(feed.attach(dir.path(), {.free_space = [](const fs::path&) { return std::nullopt; }}));
  feed.close();
  ASSERT_TRUE(feed.wait_writers_ended(10s));
  auto records = journal_of(dir / "audio_truth_system.anchors");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (AnchorRecord{7, 0, 100, 0, 0, 0}));
  EXPECT_EQ(fs::file_size(dir / "audio_truth_system.wav"), 60u + 300u);
}

// Provokes three refusals in turn: while attached, after close, and after reset followed by
// disarm. The log must name each of these modes exactly once.
TEST(TruthFeedTest, AttachIsRefusedOutsideBufferingAndNamesTheMode) {
  util::testing::TempDir dir("cz-truth");
  util::testing::LogCapture logs;
  AttachOptions quiet{.free_space = [](const fs::path&) { return std::nullopt; }};
  TruthFeed feed;
  ASSERT_TRUE(feed.attach(dir.path(), quiet));
  EXPECT_TRUE(feed.is_attached());
  EXPECT_FALSE(feed.attach(dir.path(), quiet));
  feed.close();
  EXPECT_FALSE(feed.attach(dir.path(), quiet));
  ASSERT_TRUE(feed.wait_writers_ended(10s));
  EXPECT_FALSE(feed.is_attached());
  feed.reset();
  feed.disarm();
  EXPECT_FALSE(feed.attach(dir.path(), quiet));
  for (auto mode : {"Attached", "Closed", "Off"}) {
    EXPECT_EQ(logs.count_containing(std::string("[TRUTH] attach refused: the feed is ") + mode), 1u) << mode;
  }
  // Off and Closed drop pushes.
  const auto token = feed.claim(Track::Mic);
  feed.push(Track::Mic, token, std::vector<float>(10, 0.f), 10);
  EXPECT_EQ(feed.queued_samples(Track::Mic), 0u);
}

// Gives the same answer for any path, so a test can choose the volume kind without a real
// removable or network mount.
struct FixedProbe final : VolumeProbe {
  VolumeKind answer;
  explicit FixedProbe(VolumeKind k) : answer(k) {}
  VolumeKind kind(const fs::path&) override { return answer; }
};

// An internal volume keeps the files in the recording folder only when saving is on; a network
// volume uses temporary audio even then. In the folder name the space, the slash and the two-byte
// character after it each become one underscore, so replacement goes by character, not by byte.
TEST(TruthSessionTest, PlacementFollowsTheVolumeAndTheSaveSetting) {
  util::testing::TempDir tmp("cz-truth");
  const fs::path meeting = tmp / "meeting";
  fs::create_directories(meeting);
  const fs::path app = tmp / "app";
  struct Case {
    VolumeKind kind;
    bool saves;
    fs::path dir;
    TruthPlace place;
  } cases[] = {
      {VolumeKind::Internal, true, meeting, TruthPlace::RecordingFolder},
      {VolumeKind::Internal, false, app / "temporary-audio" / "Q3_review__", TruthPlace::Temporary},
      {VolumeKind::Removable, true, app / "truth-staging" / "Q3_review__", TruthPlace::Staging},
      {VolumeKind::Network, true, app / "temporary-audio" / "Q3_review__", TruthPlace::Temporary},
  };
  for (const auto& c : cases) {
    util::testing::LogCapture logs;
    TruthFeed feed;
    FixedProbe probe(c.kind);
    SessionPlace place{meeting, app, "Q3 review/\xC3\xBC", c.saves};
    auto outcome = start_session(feed, TruthStart{true, "0b7e7c3a-1d2f-4e5a-9b6c-7d8e9f0a1b2c"}, place, probe,
                                 {.free_space = [](const fs::path&) { return std::nullopt; }});
    auto* started = std::get_if<TruthStarted>(&outcome);
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(started->dir, c.dir);
    EXPECT_EQ(started->place, c.place);
    EXPECT_EQ(feed.mode(), FeedMode::Attached);
    EXPECT_EQ(logs.count_containing(std::string("(volume ") + std::string(volume_kind_name(c.kind)) + ")"), 1u);
    // The test made the recording folder itself with default permissions, so only the other places
    // are held to 0700.
    if (c.place != TruthPlace::RecordingFolder) EXPECT_EQ(util::testing::mode_of(c.dir), 0700u);
    auto json = util::Json::parse(util::testing::read_file(c.dir / "truth-session.json"));
    EXPECT_EQ(json["clock"], "CLOCK_MONOTONIC");
    EXPECT_EQ(json["place"], std::string(truth_place_name(c.place)));
    EXPECT_EQ(util::testing::mode_of(c.dir / "truth-session.json"), 0600u);
    feed.close();
    ASSERT_TRUE(feed.wait_writers_ended(10s));
  }
}

// A skipped session must also leave the feed Off, where pushes are dropped, or audio would go on
// being buffered with no writer to take it.
TEST(TruthSessionTest, SkippedSessionsDisarmTheFeed) {
  util::testing::TempDir tmp("cz-truth");
  FixedProbe probe(VolumeKind::Internal);
  struct Case {
    std::optional<TruthStart> start;
    std::optional<fs::path> app;
    std::string reason;
  } cases[] = {
      {std::nullopt, tmp.path(), "no start snapshot"},
      {TruthStart{false, "k"}, tmp.path(), "flag off"},
      {TruthStart{true, "k"}, std::nullopt, "no local app-data folder"},
      {TruthStart{true, "k"}, tmp / "file" / "below", "truth folder not writable"},
  };
  // A plain file where a parent folder is needed makes the last case fail whatever rights the test
  // runs with.
  util::testing::write_file(tmp / "file", "x");
  for (const auto& c : cases) {
    TruthFeed feed;
    auto outcome = start_session(feed, c.start, SessionPlace{std::nullopt, c.app, std::nullopt, true}, probe);
    ASSERT_TRUE(std::holds_alternative<TruthSkipped>(outcome));
    EXPECT_EQ(std::get<TruthSkipped>(outcome).reason, c.reason);
    EXPECT_EQ(feed.mode(), FeedMode::Off);
  }
  TruthSession session{"k", std::nullopt, std::nullopt, tmp.path(), TruthPlace::Temporary, util::now_utc()};
  auto json = util::Json::parse(session.to_json());
  EXPECT_TRUE(json["meeting_id"].is_null());
  EXPECT_TRUE(json["recording_folder"].is_null());
  EXPECT_EQ(session.to_json().back(), '}');
}

// Track names match without regard to case, but purged_with_audio compares the session file's name
// exactly. A journal counts as a track file yet not as truth audio.
TEST(TruthNames, PredicatesAndTheWholeMeetingFile) {
  EXPECT_TRUE(is_track_file_name("AUDIO_TRUTH_mic.wav"));
  EXPECT_TRUE(is_track_file_name("x.ANCHORS"));
  EXPECT_TRUE(is_track_file_name("audio_mic_post_aec.mp4"));
  EXPECT_FALSE(is_track_file_name("audio.mp4"));
  EXPECT_FALSE(is_truth_audio_name("audio_truth_mic.anchors"));
  EXPECT_TRUE(is_truth_audio_name("audio_truth_system.FLAC"));
  EXPECT_FALSE(purged_with_audio("Truth-Session.json"));
  EXPECT_TRUE(purged_with_audio("truth-session.json"));
  EXPECT_EQ(normalize_verbatim(fs::path("\\\\?\\UNC\\server\\share\\x")).string(), "\\\\server\\share\\x");
  EXPECT_EQ(normalize_verbatim(fs::path("/Users/a")).string(), "/Users/a");
  EXPECT_EQ(sanitize_truth_name("Q3 review/\xC3\xBC"), "Q3_review__");

  util::testing::TempDir tmp("cz-truth");
  auto any = [](const fs::path&) { return true; };
  // A missing folder is a success holding no file, while a folder with only track audio is an
  // error. Hence the double dereference below: first the result, then the optional.
  EXPECT_EQ(*first_whole_meeting_file(tmp / "missing", any), std::nullopt);
  util::testing::write_file(tmp / "audio_mic.mp4", "");
  util::testing::write_file(tmp / "audio_system.mp4", "");
  EXPECT_EQ(first_whole_meeting_file(tmp.path(), any).error(), ONLY_TRACK_AUDIO);
  EXPECT_FALSE(find_audio_file(tmp.path()));
  // The .wav is created first, yet audio.mp4 must win: creation order does not decide.
  util::testing::write_file(tmp / "audio.wav", "");
  util::testing::write_file(tmp / "audio.mp4", "");
  EXPECT_EQ(**first_whole_meeting_file(tmp.path(), any), tmp / "audio.mp4");
  EXPECT_EQ(*find_audio_file(tmp.path()), tmp / "audio.mp4");
}

// Mounts match by whole path components: "/mnt/my sharex" begins with the text "/mnt/my share" but
// belongs to "/mnt". Mountinfo writes a space as \040, which must be decoded before paths are
// compared.
TEST(TruthVolumes, MountinfoPicksTheLongestMountAndNetworkTypes) {
  auto mounts = parse_mountinfo(
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "30 22 0:50 / /mnt/my\\040share rw shared:1 - cifs //srv/x rw\n"
      "31 22 8:17 / /mnt rw - vfat /dev/sdb1 rw\n");
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[1].mount_point, "/mnt/my share");
  EXPECT_EQ(mount_of(mounts, "/mnt/my share/a")->fs_type, "cifs");
  EXPECT_EQ(mount_of(mounts, "/mnt/my sharex")->fs_type, "vfat");
  EXPECT_EQ(mount_of(mounts, "/home/a")->fs_type, "ext4");
  EXPECT_TRUE(is_network_fs("nfs4"));
  EXPECT_TRUE(is_network_fs("fuse.sshfs"));
  EXPECT_FALSE(is_network_fs("ext4"));
  util::testing::TempDir tmp("cz-truth");
  // Neither folder exists, so both calls must be answered from an existing folder above.
  EXPECT_TRUE(available_space_at(tmp / "not" / "yet").has_value());
  EXPECT_NE(volume_kind(tmp / "not" / "yet"), VolumeKind::Unknown);
}

}  // namespace
}  // namespace corvane::audio::recording
