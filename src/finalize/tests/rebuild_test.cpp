#include "finalize/rebuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <map>

#include <fmt/format.h>

#include "audio/ffmpeg/encode.h"
#include "audio/ffmpeg/ffmpeg_locator.h"
#include "audio/recording/checkpoint_tools.h"
#include "audio/recording/incremental_saver.h"
#include "finalize/tests/finalize_test_support.h"
#include "util/json.h"
#include "util/process.h"

namespace corvane::audio::recording {
// Field by field, for the expectations below.
bool operator==(const AudioRecoveryStatus& a, const AudioRecoveryStatus& b) {
  return a.status == b.status && a.chunk_count == b.chunk_count &&
         a.estimated_duration_seconds == b.estimated_duration_seconds && a.audio_file_path == b.audio_file_path &&
         a.message == b.message;
}
}  // namespace corvane::audio::recording

namespace corvane::finalize {
namespace {

using testing::FinalizeFixture;
using testing::seq_range;
namespace fs = std::filesystem;

constexpr const char* FFMPEG_MISSING = "FFmpeg not found. Please install FFmpeg to recover audio.";

// File tools scripted per test: what the checkpoint merge and the truth render answer, and what was called.
struct ScriptedTools {
  std::optional<double> audio_mp4_secs;  // duration of an existing audio.mp4
  AudioRecoveryStatus merge{"none", 0, 0, std::nullopt, "No checkpoint directory found"};
  std::optional<double> truth_secs;      // none: no usable truth track
  std::optional<std::string> render_error;
  SweepOutcome sweep = audio::recording::CleanupCounts{3, 0};
  std::optional<double> track_secs;      // each side's longest source; none: no side has one
  std::optional<std::string> mix_error;
  int merges = 0, renders = 0, sweeps = 0, mixes = 0;

  RebuildTools tools() {
    RebuildTools t = default_rebuild_tools();  // the real audio lookup and checkpoint-folder count
    t.mp4_duration_secs = [this](const fs::path&) { return audio_mp4_secs; };
    t.recover_from_checkpoints = [this](const fs::path&) -> util::Result<AudioRecoveryStatus> {
      ++merges;
      return merge;
    };
    t.truth_estimate_secs = [this](const fs::path&) { return truth_secs; };
    t.render_truth_audio = [this](const fs::path& folder) -> util::Result<AudioRecoveryStatus> {
      ++renders;
      if (render_error) return util::fail(*render_error);
      if (!truth_secs) return AudioRecoveryStatus{"none", 0, 0, std::nullopt, "No checkpoint files and no truth audio found"};
      return AudioRecoveryStatus{"success", 0, *truth_secs, (folder / "audio.mp4").string(),
                                 "Rebuilt from the truth track(s) mic, system (no readable checkpoint)"};
    };
    t.sweep_sources = [this](const fs::path&) {
      ++sweeps;
      return sweep;
    };
    t.side_secs = [this](const fs::path&) {
      return track_secs ? std::vector<double>{*track_secs, *track_secs} : std::vector<double>{};
    };
    t.rebuild_side_files = nullptr;
    t.mix_track_files = [this](const fs::path& folder, double) -> util::Result<AudioRecoveryStatus> {
      ++mixes;
      if (mix_error) return util::fail(*mix_error);
      return AudioRecoveryStatus{"success", 0, track_secs.value_or(0), (folder / "audio.mp4").string(),
                                 "Rebuilt from the track file(s) mic, system"};
    };
    return t;
  }
};

// A tone of `secs` encoded with the real ffmpeg at `file`.
fs::path tone_file(const fs::path& file, double secs, float hz) {
  fs::create_directories(file.parent_path());
  std::vector<float> samples(static_cast<std::size_t>(secs * 16000));
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.2f * std::sin(6.2831853f * hz * i / 16000.0f);
  auto encoded = audio::ffmpeg::encode_single_audio(audio::ffmpeg::sample_bytes(samples), 16000, 1, file);
  EXPECT_TRUE(encoded) << encoded.error();
  return file;
}

// What a rebuild left of a folder that it should have cleaned: cut encodes, merge lists, checkpoint folders.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".partial") || name.starts_with(".checkpoints") || name == "concat_list.txt") {
      left.push_back(entry.path().lexically_relative(folder).string());
    }
  }
  return left;
}

AudioRecoveryStatus merged(double secs) {
  return {"success", 3, secs, std::nullopt, "Recovered 3 of 3 checkpoints"};
}

class RebuildTest : public FinalizeFixture {
 protected:
  RebuildReport rebuild(bool must_wait = false) {
    RebuildOptions options;
    options.tools = script_.tools();
    options.must_wait = [must_wait] { return must_wait; };
    options.live = [](const std::string& id) { return id == "live"; };
    options.env = env_;
    return rebuild_interrupted_audio(pool_, root_, options);
  }
  util::Result<MissingAudioResult> missing(const fs::path& folder) {
    return rebuild_missing_audio(folder, script_.tools());
  }
  ScriptedTools script_;
};

TEST_F(RebuildTest, ExistingAudioIsKeptAndLeftoverCheckpointsSwept) {
  auto folder = make_folder("m").path;
  database::db_testing::write_file(folder / "audio.m4a", "x");
  auto r = missing(folder);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status.status, "present");
  EXPECT_EQ(r->status.audio_file_path, (folder / "audio.m4a").string());
  EXPECT_FALSE(r->sources);
  EXPECT_EQ(script_.sweeps, 0);
  fs::create_directory(folder / ".checkpoints");
  r = missing(folder);
  EXPECT_EQ(r->sources, SourceOutcome(sources::Removed{3, 0}));
  EXPECT_EQ(script_.merges, 0);
}

TEST_F(RebuildTest, AnUnreadableAudioMp4IsRebuiltFromTheCheckpoints) {
  auto folder = make_folder("m").path;
  database::db_testing::write_file(folder / "audio.mp4", "not mp4");
  script_.merge = merged(30);
  auto r = missing(folder);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, merged(30));
  EXPECT_EQ(r->sources, SourceOutcome(sources::Removed{3, 0}));
  script_.audio_mp4_secs = 12.0;
  EXPECT_EQ(missing(folder)->status.status, "present");
}

TEST_F(RebuildTest, FailedCheckpointsFallBackToTheTruthTracksAndKeepEverySource) {
  auto folder = make_folder("m").path;
  script_.merge = {"failed", 0, 0, std::nullopt, "an unreadable checkpoint in audio.mp4.checkpoints"};
  auto without_truth = missing(folder);
  ASSERT_TRUE(without_truth);
  EXPECT_EQ(without_truth->status, script_.merge);
  EXPECT_FALSE(without_truth->sources);
  script_.truth_secs = 40;
  auto with_truth = missing(folder);
  ASSERT_TRUE(with_truth);
  EXPECT_EQ(with_truth->status.status, "success");
  EXPECT_EQ(with_truth->sources,
            SourceOutcome(sources::Kept{"an unreadable checkpoint in audio.mp4.checkpoints (kept)"}));
  EXPECT_EQ(script_.sweeps, 0);
  script_.render_error = FFMPEG_MISSING;
  auto no_ffmpeg = missing(folder);
  ASSERT_FALSE(no_ffmpeg);
  EXPECT_EQ(no_ffmpeg.error(), FFMPEG_MISSING);
}

TEST_F(RebuildTest, LongerTruthTracksReplaceAShortMerge) {
  auto folder = make_folder("m").path;
  script_.merge = merged(30);
  script_.truth_secs = 45;
  auto longer = missing(folder);
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->status.status, "success");
  EXPECT_DOUBLE_EQ(longer->status.estimated_duration_seconds, 45);
  EXPECT_EQ(longer->status.message, "Rebuilt from the truth track(s) mic, system (checkpoints 15.0 s shorter)");
  EXPECT_EQ(longer->sources, SourceOutcome(sources::Removed{3, 0}));
  // Within a second the merge stands and no render runs.
  script_.truth_secs = 30.5;
  script_.renders = 0;
  auto close = missing(folder);
  EXPECT_EQ(close->status, merged(30));
  EXPECT_EQ(script_.renders, 0);
  // A render that cannot run leaves the merge standing.
  script_.truth_secs = 45;
  script_.render_error = FFMPEG_MISSING;
  EXPECT_EQ(missing(folder)->status, merged(30));
}

TEST_F(RebuildTest, ASweepThatFindsTheAudioShorterMakesTheResultPartial) {
  auto folder = make_folder("m").path;
  script_.merge = merged(30);
  script_.sweep = audio::recording::KeptSources{"audio.mp4 covers 30.0 s but a source covers 32.0 s", true};
  auto r = missing(folder);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.status, "partial");
  EXPECT_EQ(r->status.message,
            "Recovered 3 of 3 checkpoints; audio.mp4 covers 30.0 s but a source covers 32.0 s, so the mixed "
            "checkpoints are kept");
  script_.sweep = audio::recording::KeptSources{"audio.mp4 has no readable duration", false};
  EXPECT_EQ(missing(folder)->status, merged(30));
}

TEST_F(RebuildTest, LongerTrackFilesTakeThePlaceOfWhatTheRebuildWouldMake) {
  auto folder = make_folder("m").path;
  script_.merge = merged(30);
  script_.track_secs = 43.3;
  auto longer = missing(folder);
  ASSERT_TRUE(longer) << longer.error();
  EXPECT_EQ(longer->status.status, "success");
  EXPECT_EQ(longer->status.message, "Rebuilt from the track file(s) mic, system (checkpoints 13.3 s shorter)");
  EXPECT_EQ(longer->sources, SourceOutcome(sources::Removed{3, 0}));
  // Within a second what the rebuild made stands, and no mix runs.
  script_.track_secs = 30.5;
  script_.mixes = 0;
  EXPECT_EQ(missing(folder)->status, merged(30));
  EXPECT_EQ(script_.mixes, 0);
  // A mix that cannot run leaves the merge standing; with nothing else made, its error is the rebuild's.
  script_.track_secs = 43.3;
  script_.mix_error = FFMPEG_MISSING;
  EXPECT_EQ(missing(folder)->status, merged(30));
  script_.merge = {"none", 0, 0, std::nullopt, "No checkpoint directory found"};
  auto alone = missing(folder);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error(), FFMPEG_MISSING);
  // A merge that failed keeps its checkpoints beside the mix that takes its place.
  script_.mix_error.reset();
  script_.sweeps = 0;
  script_.merge = {"failed", 2, 60, std::nullopt, "FFmpeg merge failed: cut"};
  auto over_failure = missing(folder);
  ASSERT_TRUE(over_failure) << over_failure.error();
  EXPECT_EQ(over_failure->status.message, "Rebuilt from the track file(s) mic, system");
  EXPECT_EQ(over_failure->sources, SourceOutcome(sources::Kept{"FFmpeg merge failed: cut (kept)"}));
  EXPECT_EQ(script_.sweeps, 0);
}

// Meeting folders as a kill during the stop's final save left them, made with the real ffmpeg, go through the
// launch rebuild with the real tools.
TEST_F(RebuildTest, AKillDuringTheFinalSaveStillEndsWithTheWholeMeetingInAudioMp4) {
  const fs::path made = dir_ / "made";
  auto tone = [&](const std::string& name, double secs, float hz) { return tone_file(made / name, secs, hz); };
  const fs::path mic = tone("mic.mp4", 13.3, 440), system = tone("system.mp4", 12.0, 660);
  const fs::path chunk = tone("chunk.mp4", 10.0, 550), whole = tone("whole.mp4", 13.3, 550);
  auto cut_encode = [&](const fs::path& to) {
    fs::create_directories(to.parent_path());
    const std::string bytes = database::db_testing::read_file(chunk);
    database::db_testing::write_file(to, bytes.substr(0, bytes.size() / 2));
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> left;
  };
  const std::vector<Case> cases = {
      {"tracks_only", [](const fs::path&) {}},
      // The held save's retry killed while it encoded the mix's last checkpoint.
      {"held_save", [&](const fs::path& f) { cut_encode(f / ".checkpoints" / "audio_chunk_000.mp4.partial"); }},
      {"checkpoint_short",
       [&](const fs::path& f) {
         fs::create_directories(f / ".checkpoints");
         fs::copy_file(chunk, f / ".checkpoints" / "audio_chunk_000.mp4");
         cut_encode(f / ".checkpoints" / "audio_chunk_001.mp4.partial");
       }},
      // What an earlier launch made of the folder above: a merge of the checkpoints that the sweep refused to trust.
      {"merged_short",
       [&](const fs::path& f) {
         fs::create_directories(f / ".checkpoints");
         fs::copy_file(chunk, f / ".checkpoints" / "audio_chunk_000.mp4");
         fs::copy_file(chunk, f / "audio.mp4");
       }},
      {"whole_mix",
       [&](const fs::path& f) {
         fs::copy_file(whole, f / "audio.mp4");
         cut_encode(f / "audio.mp4.partial");
         cut_encode(f / ".checkpoints_mic" / "audio_chunk_001.mp4.partial");
       }},
  };
  int minute = 10;
  for (const auto& c : cases) {
    auto folder = make_folder(c.name).path;
    fs::copy_file(mic, folder / "audio_mic.mp4");
    fs::copy_file(system, folder / "audio_system.mp4");
    c.left(folder);
    add_row(c.name, "t", c.name, "interrupted", "2025-01-01T00:" + std::to_string(minute++) + ":00+00:00");
  }
  RebuildOptions options;
  options.tools = default_rebuild_tools();
  options.must_wait = [] { return false; };
  options.live = [](const std::string&) { return false; };
  options.env = env_;
  EXPECT_EQ(rebuild_interrupted_audio(pool_, root_, options), (RebuildReport{5, 4, 0, 0}));
  const double longest = std::max(*audio::recording::mp4_duration_secs(mic), *audio::recording::mp4_duration_secs(system));
  for (const auto& c : cases) {
    const fs::path folder = root_ / c.name;
    const auto audio = audio::recording::mp4_duration_secs(folder / "audio.mp4");
    EXPECT_NEAR(audio.value_or(0), longest, 0.1) << c.name;
    EXPECT_EQ(leftovers(folder), std::vector<std::string>{}) << c.name;
  }
}

// Folders as kills and a full disk left them, with the real tools: the per-channel checkpoints are audio too, a
// side file short of its own checkpoints is joined again, and what was cut goes once the audio is whole or the
// meeting has none.
TEST_F(RebuildTest, AllTheAudioTheFolderHoldsIsFoundAndNothingCutIsLeft) {
  const fs::path made = dir_ / "made";
  const fs::path mic = tone_file(made / "mic.mp4", 13.3, 440), system = tone_file(made / "system.mp4", 12.0, 660);
  const fs::path ten = tone_file(made / "ten.mp4", 10.0, 660), rest = tone_file(made / "rest.mp4", 2.0, 660);
  const std::string cut = database::db_testing::read_file(ten).substr(0, 4096);
  auto put = [](const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to);
  };
  auto write = [](const fs::path& to, const std::string& bytes) {
    fs::create_directories(to.parent_path());
    database::db_testing::write_file(to, bytes);
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> left;
    std::optional<double> audio;                    // the length audio.mp4 must have, none: no audio.mp4
    std::vector<std::pair<std::string, double>> sides;  // each side file and its length
  };
  const double longest = 13.3;
  const std::vector<Case> cases = {
      // Killed in the held save after each channel's one checkpoint, before their joins: nothing else is there.
      {"channel_checkpoints_only",
       [&](const fs::path& f) {
         put(mic, f / ".checkpoints_mic" / "audio_chunk_000.mp4");
         write(f / ".checkpoints_mic" / "concat_list.txt", "file 'audio_chunk_000.mp4'\n");
         write(f / ".checkpoints_mic" / "audio_mic.mp4.partial", cut);
         put(system, f / ".checkpoints_system" / "audio_chunk_000.mp4");
       },
       longest,
       {{"audio_mic.mp4", 13.3}, {"audio_system.mp4", 12.0}}},
      // The system side file came back as its one whole checkpoint, its second one still beside it; the mix
      // stopped at its first checkpoint.
      {"side_file_short",
       [&](const fs::path& f) {
         put(mic, f / "audio_mic.mp4");
         put(ten, f / "audio_system.mp4");
         put(ten, f / ".checkpoints_system" / "audio_chunk_000.mp4");
         put(rest, f / ".checkpoints_system" / "audio_chunk_001.mp4");
         put(ten, f / ".checkpoints" / "audio_chunk_000.mp4");
       },
       longest,
       {{"audio_mic.mp4", 13.3}, {"audio_system.mp4", 12.0}}},
      // The whole meeting is there; a checkpoint cut by the disk and the join's list are not.
      {"cut_partial_whole_audio",
       [&](const fs::path& f) {
         put(mic, f / "audio.mp4");
         put(mic, f / "audio_mic.mp4");
         write(f / ".checkpoints_mic" / "audio_chunk_001.mp4.partial", cut);
         write(f / ".checkpoints_mic" / "concat_list.txt", "file 'audio_chunk_000.mp4'\n");
       },
       longest,
       {{"audio_mic.mp4", 13.3}}},
      // Killed inside the first encode: a 44-byte start of a checkpoint and nothing else.
      {"no_audio_partial",
       [&](const fs::path& f) { write(f / ".checkpoints" / "audio_chunk_000.mp4.partial", cut.substr(0, 44)); },
       std::nullopt,
       {}},
  };
  int minute = 10;
  for (const auto& c : cases) {
    c.left(make_folder(c.name).path);
    add_row(c.name, "t", c.name, "interrupted", "2025-01-01T00:" + std::to_string(minute++) + ":00+00:00");
  }
  RebuildOptions options;
  options.tools = default_rebuild_tools();
  options.must_wait = [] { return false; };
  options.live = [](const std::string&) { return false; };
  options.env = env_;
  EXPECT_EQ(rebuild_interrupted_audio(pool_, root_, options), (RebuildReport{4, 2, 0, 0}));
  for (const auto& c : cases) {
    const fs::path folder = root_ / c.name;
    const auto audio = audio::recording::mp4_duration_secs(folder / "audio.mp4");
    EXPECT_EQ(audio.has_value(), c.audio.has_value()) << c.name;
    if (audio && c.audio) {
      EXPECT_NEAR(*audio, *c.audio, 0.1) << c.name;
    }
    for (const auto& [side, secs] : c.sides) {
      EXPECT_NEAR(audio::recording::mp4_duration_secs(folder / side).value_or(0), secs, 0.1) << c.name << " " << side;
    }
    EXPECT_EQ(leftovers(folder), std::vector<std::string>{}) << c.name;
  }
}

// Runs the real ffmpeg; its standard output.
std::string run_ffmpeg(std::vector<std::string> args) {
  const auto& ffmpeg = audio::ffmpeg::ffmpeg_path();
  EXPECT_TRUE(ffmpeg);
  if (!ffmpeg) return {};
  args.insert(args.begin(), {ffmpeg->string(), "-nostdin", "-v", "error"});
  auto child = util::ChildGuard::spawn(args, {.pipe_stdout = true, .pipe_stderr = true});
  EXPECT_TRUE(child) << child.error();
  if (!child) return {};
  auto done = std::move(*child).wait_with_output();
  EXPECT_TRUE(done && done->status.exited() && done->status.code() == 0) << (done ? done->stderr_data : done.error());
  return done ? done->stdout_data : std::string{};
}

// The microphone's voice is a 440 Hz tone, the system's a 660 Hz one, so each side can be told apart in a mix.
constexpr double MIC_HZ = 440, SYSTEM_HZ = 660;

// `secs` of the tones `hz` summed, written by ffmpeg at `file` in its own format: "mp4" (AAC as the saver writes
// it), "fragmented" (an MP4 of movie fragments) or "wav" (16-bit mono, as a raw track).
fs::path voices_file(const fs::path& file, double secs, std::vector<double> hz, std::string_view form = "mp4") {
  fs::create_directories(file.parent_path());
  std::string expr;
  for (double f : hz) expr += fmt::format("{}0.2*sin(2*PI*{}*t)", expr.empty() ? "" : "+", f);
  std::vector<std::string> args{"-f", "lavfi", "-i", fmt::format("aevalsrc={}:s=16000:d={}", expr, secs)};
  if (form == "wav") {
    args.insert(args.end(), {"-c:a", "pcm_s16le", "-f", "wav"});
  } else {
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k", "-movflags",
                             form == "fragmented" ? "frag_keyframe+empty_moov" : "+faststart", "-f", "mp4"});
  }
  args.insert(args.end(), {"-y", file.string()});
  run_ffmpeg(args);
  return file;
}

// Where each voice of an audio file ends: the end of the last quarter second in which its tone is heard (0 when
// never), microphone then system.
std::pair<double, double> voice_ends(const fs::path& file) {
  const std::string pcm = run_ffmpeg({"-i", file.string(), "-f", "f32le", "-ac", "1", "-ar", "16000", "-"});
  std::vector<float> samples(pcm.size() / sizeof(float));
  std::memcpy(samples.data(), pcm.data(), samples.size() * sizeof(float));
  constexpr std::size_t WINDOW = 4000;
  auto heard = [&](std::size_t from, double hz) {
    // Goertzel: the tone's amplitude in the window.
    const double w = 2 * M_PI * hz / 16000.0, coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::size_t i = from; i < from + WINDOW; ++i) {
      const double s0 = samples[i] + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    return 2 * std::sqrt(s1 * s1 + s2 * s2 - coeff * s1 * s2) / WINDOW > 0.05;
  };
  double mic = 0, system = 0;
  for (std::size_t from = 0; from + WINDOW <= samples.size(); from += WINDOW) {
    const double end = static_cast<double>(from + WINDOW) / 16000.0;
    if (heard(from, MIC_HZ)) mic = end;
    if (heard(from, SYSTEM_HZ)) system = end;
  }
  return {mic, system};
}

std::vector<fs::path> moved_aside(const fs::path& folder) {
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("audio.mp4.unreadable-")) aside.push_back(entry.path());
  }
  return aside;
}

// Folders as kills and full disks left them, with the real tools: each side of the meeting's audio, and its side
// file, reaches as far as that side's longest source on disk, and a found audio.mp4 is never replaced by less
// audio nor lost.
TEST_F(RebuildTest, EveryVoiceOnDiskReachesTheMeetingsAudio) {
  const fs::path made = dir_ / "made";
  const auto both = std::vector<double>{MIC_HZ, SYSTEM_HZ};
  const fs::path mic12 = voices_file(made / "mic12.mp4", 12, {MIC_HZ}), mic8 = voices_file(made / "mic8.mp4", 8, {MIC_HZ});
  const fs::path mic4 = voices_file(made / "mic4.mp4", 4, {MIC_HZ}), mic6 = voices_file(made / "mic6.mp4", 6, {MIC_HZ});
  const fs::path sys8 = voices_file(made / "sys8.mp4", 8, {SYSTEM_HZ}), sys6 = voices_file(made / "sys6.mp4", 6, {SYSTEM_HZ});
  const fs::path sys12 = voices_file(made / "sys12.mp4", 12, {SYSTEM_HZ});
  const fs::path both8 = voices_file(made / "both8.mp4", 8, both), both5 = voices_file(made / "both5.mp4", 5, both);
  const fs::path both6 = voices_file(made / "both6.mp4", 6, both), both10 = voices_file(made / "both10.mp4", 10, both);
  const fs::path fragmented10 = voices_file(made / "frag10.mp4", 10, both, "fragmented");
  const fs::path raw_mic = voices_file(made / "raw_mic.wav", 12.4, {MIC_HZ}, "wav");
  const fs::path raw_system = voices_file(made / "raw_system.wav", 12.4, {SYSTEM_HZ}, "wav");
  const fs::path raw_mic5 = voices_file(made / "raw_mic5.wav", 5, {MIC_HZ}, "wav");
  const fs::path raw_system5 = voices_file(made / "raw_system5.wav", 5, {SYSTEM_HZ}, "wav");
  std::string padded = database::db_testing::read_file(both10) + std::string(4096, '\0');
  auto put = [](const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to);
  };
  enum class Found { None, Kept, Aside };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> left;
    double mic, system;                                 // where each voice of audio.mp4 must end
    std::vector<std::pair<std::string, double>> sides;  // each side file and its length
    Found found = Found::None;  // what becomes of the audio.mp4 the folder had
  };
  const std::vector<Case> cases = {
      // The disk's last bytes took the echo-cancelled microphone's checkpoints, not the plain microphone's.
      {"echo_cancelled_checkpoints_only",
       [&](const fs::path& f) {
         put(mic8, f / ".checkpoints_mic_post_aec" / "audio_chunk_000.mp4");
         put(mic4, f / ".checkpoints_mic_post_aec" / "audio_chunk_001.mp4");
         put(sys8, f / "audio_system.mp4");
         put(both8, f / ".checkpoints" / "audio_chunk_000.mp4");
       },
       12, 8, {{"audio_mic_post_aec.mp4", 12}, {"audio_system.mp4", 8}}},
      // A kill in the stop's final save, raw tracks on: the side files stopped at their last checkpoints.
      {"side_files_short_of_the_raw_tracks",
       [&](const fs::path& f) {
         put(mic12, f / "audio_mic.mp4");
         put(sys8, f / "audio_system.mp4");
         put(mic8, f / "audio_mic_post_aec.mp4");
         put(raw_mic, f / "audio_truth_mic.wav");
         put(raw_system, f / "audio_truth_system.wav");
         put(both8, f / ".checkpoints" / "audio_chunk_000.mp4");
       },
       12.4, 12.4, {{"audio_mic.mp4", 12}, {"audio_system.mp4", 12.4}}},
      // A kill in the held save: the microphone's file is whole, the system voice only in its raw track.
      {"mic_file_beside_short_raw_tracks",
       [&](const fs::path& f) {
         put(mic12, f / "audio_mic.mp4");
         put(raw_mic5, f / "audio_truth_mic.wav");
         put(raw_system5, f / "audio_truth_system.wav");
       },
       12, 5, {{"audio_mic.mp4", 12}, {"audio_system.mp4", 5}}},
      // An earlier launch's render of both voices, then the microphone's file came back whole.
      {"mic_file_beside_a_render_of_both",
       [&](const fs::path& f) {
         put(both5, f / "audio.mp4");
         put(mic12, f / "audio_mic.mp4");
       },
       12, 5, {{"audio_mic.mp4", 12}}},
      // A found audio.mp4 with zeros after its last box plays its 10 s: a shorter checkpoint leaves it be, longer
      // track files take its place and it is kept aside.
      {"zero_padded_beside_a_shorter_checkpoint",
       [&](const fs::path& f) {
         database::db_testing::write_file(f / "audio.mp4", padded);
         put(both6, f / ".checkpoints" / "audio_chunk_000.mp4");
       },
       10, 10, {}, Found::Kept},
      {"zero_padded_beside_track_files",
       [&](const fs::path& f) {
         database::db_testing::write_file(f / "audio.mp4", padded);
         put(mic12, f / "audio_mic.mp4");
         put(sys12, f / "audio_system.mp4");
       },
       12, 12, {{"audio_mic.mp4", 12}, {"audio_system.mp4", 12}}, Found::Aside},
      // A fragmented audio.mp4 counts at its fragments' 10 s.
      {"fragmented_beside_a_shorter_checkpoint",
       [&](const fs::path& f) {
         put(fragmented10, f / "audio.mp4");
         put(both6, f / ".checkpoints" / "audio_chunk_000.mp4");
       },
       10, 10, {}, Found::Kept},
      {"fragmented_beside_shorter_track_files",
       [&](const fs::path& f) {
         put(fragmented10, f / "audio.mp4");
         put(mic6, f / "audio_mic.mp4");
         put(sys6, f / "audio_system.mp4");
       },
       10, 10, {{"audio_mic.mp4", 6}, {"audio_system.mp4", 6}}, Found::Kept},
      {"fragmented_beside_track_files",
       [&](const fs::path& f) {
         put(fragmented10, f / "audio.mp4");
         put(mic12, f / "audio_mic.mp4");
         put(sys12, f / "audio_system.mp4");
       },
       12, 12, {{"audio_mic.mp4", 12}, {"audio_system.mp4", 12}}, Found::Aside},
  };
  int minute = 10;
  std::map<std::string, std::string> found;
  for (const auto& c : cases) {
    const fs::path folder = make_folder(c.name).path;
    c.left(folder);
    if (fs::exists(folder / "audio.mp4")) found[c.name] = database::db_testing::read_file(folder / "audio.mp4");
    add_row(c.name, "t", c.name, "interrupted", "2025-01-01T00:" + std::to_string(minute++) + ":00+00:00");
  }
  RebuildOptions options;
  options.tools = default_rebuild_tools();
  options.must_wait = [] { return false; };
  options.live = [](const std::string&) { return false; };
  options.env = env_;
  const auto report = rebuild_interrupted_audio(pool_, root_, options);
  EXPECT_EQ(report.failed, 0u) << debug_text(report);
  for (const auto& c : cases) {
    const fs::path folder = root_ / c.name;
    const auto [mic, system] = voice_ends(folder / "audio.mp4");
    EXPECT_NEAR(mic, c.mic, 1.0) << c.name << ": the microphone's voice in audio.mp4";
    EXPECT_NEAR(system, c.system, 1.0) << c.name << ": the system's voice in audio.mp4";
    EXPECT_NEAR(audio::recording::mp4_playable_secs(folder / "audio.mp4").value_or(0), std::max(c.mic, c.system), 1.0)
        << c.name << ": the length of audio.mp4";
    for (const auto& [side, secs] : c.sides) {
      EXPECT_NEAR(audio::recording::mp4_duration_secs(folder / side).value_or(0), secs, 1.0) << c.name << ": " << side;
    }
    const auto aside = moved_aside(folder);
    switch (c.found) {
      case Found::None:
        EXPECT_EQ(aside.size(), 0u) << c.name << ": a file moved aside";
        break;
      case Found::Kept:
        EXPECT_TRUE(database::db_testing::read_file(folder / "audio.mp4") == found[c.name]) << c.name << ": replaced";
        EXPECT_EQ(aside.size(), 0u) << c.name << ": moved aside";
        break;
      case Found::Aside:
        EXPECT_EQ(aside.size(), 1u) << c.name << ": not kept aside";
        EXPECT_TRUE(aside.size() == 1 && database::db_testing::read_file(aside[0]) == found[c.name])
            << c.name << ": the found file kept aside";
        break;
    }
  }
}

// Run for measurements only: the next launch's rebuild of the folder CZ_REBUILD_FOLDER names (a kept copy of a
// recording's folder; the microphone a 440 Hz tone, the system a 660 Hz one). Reports each side's longest source
// before the rebuild (its own files, checkpoints and raw track; and the mixed ones, which hold both voices) and
// where each voice of audio.mp4 ends after it.
TEST(RebuildChild, RebuildsTheFolderGiven) {
  const char* folder_env = std::getenv("CZ_REBUILD_FOLDER");
  if (folder_env == nullptr) GTEST_SKIP() << "only run for measurements";
  const fs::path folder(folder_env);
  auto longest = [&](std::vector<std::string> files, std::vector<std::string> checkpoints, std::string raw) {
    double out = 0;
    for (const auto& f : files) out = std::max(out, audio::recording::mp4_playable_secs(folder / f).value_or(0));
    for (const auto& c : checkpoints) {
      double sum = 0;
      for (std::uint32_t n = 0; fs::exists(folder / c / audio::recording::checkpoint_file_name(n)); ++n) {
        sum += audio::recording::mp4_duration_secs(folder / c / audio::recording::checkpoint_file_name(n)).value_or(0);
      }
      out = std::max(out, sum);
    }
    std::error_code ec;
    const auto size = fs::file_size(folder / raw, ec);
    if (!ec && size > 60) out = std::max(out, static_cast<double>(size - 60) / 32000.0);
    return out;
  };
  util::OrderedJson report;
  report["mic_source"] = longest({"audio_mic.mp4", "audio_mic_post_aec.mp4"}, {".checkpoints_mic", ".checkpoints_mic_post_aec"},
                                 "audio_truth_mic.wav");
  report["system_source"] = longest({"audio_system.mp4"}, {".checkpoints_system"}, "audio_truth_system.wav");
  report["mixed_source"] = longest({"audio.mp4"}, {".checkpoints"}, "none");
  auto rebuilt = rebuild_missing_audio(folder, default_rebuild_tools());
  report["status"] = rebuilt ? rebuilt->status.status + ": " + rebuilt->status.message : rebuilt.error();
  const auto [mic, system] = voice_ends(folder / "audio.mp4");
  report["audio_mp4"] = audio::recording::mp4_duration_secs(folder / "audio.mp4").value_or(0);
  report["mic_in_audio"] = mic;
  report["system_in_audio"] = system;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".mp4")) report["files"][name] = audio::recording::mp4_duration_secs(entry.path()).value_or(-1);
  }
  std::cout << "REPORT " << util::to_compact(report) << std::endl;
}

TEST_F(RebuildTest, TheRunCountsEveryRowAndFinalisesBeforeRebuilding) {
  make_folder("ok", R"({"meeting_name": "Plan"})", seq_range(1, 4));
  make_folder("kept", R"({"deleted_at": "2025-01-01"})");
  make_folder("live");
  make_folder("none");
  auto outside = dir_ / "outside";
  fs::create_directories(outside);
  add_row("ok", "[Recording] 2025-01-01 00:00", "ok", "interrupted", "2025-01-01T00:00:09+00:00");
  add_row("kept", "t", "kept", "interrupted", "2025-01-01T00:00:08+00:00");
  add_row("live", "t", "live", "interrupted", "2025-01-01T00:00:07+00:00");
  add_row("nofolder", "t", std::nullopt, "interrupted", "2025-01-01T00:00:06+00:00");
  add_row("escape", "t", "../x", "interrupted", "2025-01-01T00:00:05+00:00");
  add_row("outside", "t", outside.string(), "interrupted", "2025-01-01T00:00:04+00:00");
  add_row("purged", "t", "ok", "interrupted", "2025-01-01T00:00:03+00:00");
  exec("UPDATE meetings SET audio_purged_at = '2025-02-01T00:00:00+00:00' WHERE id = 'purged'");
  script_.merge = merged(30);
  auto report = rebuild();
  EXPECT_EQ(report, (RebuildReport{6, 1, 5, 0}));
  EXPECT_EQ(debug_text(report), "RebuildReport { listed: 6, rebuilt: 1, skipped: 5, failed: 0 }");
  EXPECT_EQ(rows_of("ok"), 4);
  EXPECT_EQ(column("title", "ok"), "Plan");
  EXPECT_EQ(column("status", "ok"), "interrupted");
  EXPECT_EQ(column("status", "outside"), "interrupted");  // finalised there, never rebuilt
  EXPECT_EQ(script_.merges, 1);
}

// A stop that could not read the transcript file left the row 'interrupted' without rows; the next launch reads
// the folder again and the rows arrive.
TEST_F(RebuildTest, TheNextLaunchReadsATranscriptTheStopCouldNotRead) {
  auto folder = make_folder("m", R"({"meeting_name": "Plan", "status": "completed"})");
  database::db_testing::write_file(folder.path / "transcripts.json", "{\"version\": \"1.0\", \"segm");
  add_row("m", "Plan", "m", "recording");
  ASSERT_TRUE(finalize_at_stop(pool_, "m", folder, "completed", env_));
  EXPECT_EQ(column("status", "m"), "interrupted");
  EXPECT_EQ(rows_of("m"), 0);
  ASSERT_TRUE(audio::recording::transcripts_json::write(folder.path, seq_range(1, 3)));
  rebuild();
  EXPECT_EQ(rows_of("m"), 3);
}

TEST_F(RebuildTest, ARunningRecordingSkipsEveryRowAndFailuresAreCounted) {
  make_folder("a");
  make_folder("b");
  add_row("a", "t", "a", "interrupted", "2025-01-01T00:00:02+00:00");
  add_row("b", "t", "b", "interrupted", "2025-01-01T00:00:01+00:00");
  EXPECT_EQ(rebuild(true), (RebuildReport{2, 0, 2, 0}));
  EXPECT_EQ(script_.merges, 0);
  EXPECT_EQ(rows_of("a"), 0);
  // Nothing to rebuild from: "none" is counted as listed only; a failing render is a failure.
  EXPECT_EQ(rebuild(), (RebuildReport{2, 0, 0, 0}));
  script_.truth_secs = 10;
  script_.render_error = FFMPEG_MISSING;
  testing::LogCapture logs;
  EXPECT_EQ(rebuild(), (RebuildReport{2, 0, 0, 2}));
  EXPECT_TRUE(database::db_testing::has_line(logs, util::LogLevel::Warn,
                                   std::string("[RECOVER_AUDIO] meeting=a rebuild failed (") + FFMPEG_MISSING + ")"));
}

TEST_F(RebuildTest, AStopTakesUpNoFurtherMeeting) {
  make_folder("a");
  make_folder("b");
  add_row("a", "t", "a", "interrupted", "2025-01-01T00:00:02+00:00");
  add_row("b", "t", "b", "interrupted", "2025-01-01T00:00:01+00:00");
  script_.merge = merged(30);
  bool stopped = false;
  RebuildOptions options;
  options.tools = script_.tools();
  // The quit comes while the first meeting's merge runs.
  options.tools.recover_from_checkpoints = [&](const fs::path&) -> util::Result<AudioRecoveryStatus> {
    ++script_.merges;
    stopped = true;
    return AudioRecoveryStatus{"failed", 3, 0, std::nullopt, "FFmpeg merge failed: killed"};
  };
  options.stopped = [&] { return stopped; };
  options.must_wait = [] { return false; };
  options.live = [](const std::string&) { return false; };
  options.env = env_;
  testing::LogCapture logs;
  EXPECT_EQ(rebuild_interrupted_audio(pool_, root_, options), (RebuildReport{2, 0, 0, 1}));
  EXPECT_EQ(script_.merges, 1);
  EXPECT_EQ(script_.sweeps, 0) << "nothing is swept after a stopped merge";
  EXPECT_TRUE(database::db_testing::has_line(logs, util::LogLevel::Info,
                                   "[RECOVER_AUDIO] stopped by the exit; the next launch takes up what is left"));
}

}  // namespace
}  // namespace corvane::finalize
