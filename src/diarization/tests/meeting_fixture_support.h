// Test support of the diarization service: the two-voice meeting of make_meeting_fixture.py (made once per test
// binary), written into a meeting folder the way a recording leaves it (16 kHz mono audio.mp4 through the
// encoder, metadata.json, transcripts.json), the shipped model set installed into an application-data folder, and
// the meeting's rows written by finalisation. Test-only; never linked into the program.
//
//   const MeetingFixture& f = meeting_fixture();
//   install_fixture_models(app_data);                       // app_data/models/diarization
//   write_meeting_folder(root / FIXTURE_FOLDER, "m1");
//   finalize_fixture_rows(pool, "m1", folder, std::string(FIXTURE_FOLDER));
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "audio/ffmpeg/encode.h"
#include "audio/recording/meeting_metadata.h"
#include "audio/recording/transcript_files.h"
#include "database/transcript_segment.h"
#include "diarization/resources.h"
#include "finalize/finalize.h"
#include "util/json.h"
#include "util/process.h"
#include "util/testing/temp_dir.h"

namespace corvane::diarization::testing {

// The folder name a recording of the fixture meeting is given.
inline constexpr std::string_view FIXTURE_FOLDER = "Review_2025-03-04_09-07";

struct FixtureTurn {
  std::string speaker;  // "A" or "B"
  double start = 0.0;   // its speech, seconds from the start of the meeting
  double end = 0.0;
};

struct MeetingFixture {
  std::filesystem::path resource_folder;  // holds resources/models/diarization with manifest.json
  std::vector<float> samples;             // 16 kHz mono
  double duration = 0.0;
  std::vector<FixtureTurn> turns;         // A, B, A
  std::vector<database::TranscriptSegment> segments;  // four, with words; the second spans A's end and B's start
};

inline const MeetingFixture& meeting_fixture() {
  static util::testing::TempDir dir("cz-diar-fixture");
  static const MeetingFixture fixture = [] {
    auto child = util::ChildGuard::spawn({"/usr/bin/python3", CORVANE_MAKE_MEETING_FIXTURE, dir.path().string()},
                                         {.pipe_stdout = true, .pipe_stderr = true});
    if (!child) throw std::runtime_error(child.error());
    auto out = std::move(*child).wait_with_output();
    if (!out || !out->status.exited() || out->status.code() != 0) {
      throw std::runtime_error("make_meeting_fixture.py failed: " + (out ? out->stderr_data : out.error()));
    }
    MeetingFixture f;
    f.resource_folder = dir.path() / "resources";
    const std::string raw = util::testing::read_file(dir.path() / "speech.f32");
    f.samples.resize(raw.size() / sizeof(float));
    std::memcpy(f.samples.data(), raw.data(), f.samples.size() * sizeof(float));
    auto json = util::parse_strict(util::testing::read_file(dir.path() / "fixture.json"));
    if (!json) throw std::runtime_error(json.error());
    f.duration = (*json)["duration"].get<double>();
    for (const auto& t : (*json)["turns"]) {
      f.turns.push_back({t["speaker"].get<std::string>(), t["start"].get<double>(), t["end"].get<double>()});
    }
    auto segments = database::transcript_segments_from_json((*json)["segments"]);
    if (!segments) throw std::runtime_error(segments.error());
    f.segments = std::move(*segments);
    return f;
  }();
  return fixture;
}

// The shipped set installed as the application installs it at start-up.
inline void install_fixture_models(const std::filesystem::path& app_data) {
  auto installed = ensure_bundled_diarization_models(app_data, meeting_fixture().resource_folder);
  ASSERT_TRUE(installed) << installed.error();
}

// audio.mp4, metadata.json (completed) and transcripts.json of the meeting in `folder` (created).
inline void write_meeting_folder(const std::filesystem::path& folder, const std::string& meeting_id,
                                 const std::string& title = "Diarization review") {
  const MeetingFixture& f = meeting_fixture();
  std::filesystem::create_directories(folder);
  auto encoded =
      audio::ffmpeg::encode_single_audio(audio::ffmpeg::sample_bytes(f.samples), 16000, 1, folder / "audio.mp4");
  ASSERT_TRUE(encoded) << encoded.error();
  audio::recording::MeetingMetadata metadata;
  metadata.meeting_id = meeting_id;
  metadata.meeting_name = title;
  metadata.created_at = "2025-03-04T09:07:00+00:00";
  metadata.completed_at = "2025-03-04T09:07:15+00:00";
  metadata.duration_seconds = f.duration;
  metadata.audio_file = "audio.mp4";
  metadata.status = std::string(audio::recording::STATUS_COMPLETED);
  auto meta = audio::recording::write_metadata(folder, metadata);
  ASSERT_TRUE(meta) << meta.error();
  auto transcripts = audio::recording::transcripts_json::write(folder, f.segments);
  ASSERT_TRUE(transcripts) << transcripts.error();
}

// The meeting's row and transcript rows, as the stop's finalisation writes them from the folder.
inline void finalize_fixture_rows(const database::Pool& pool, const std::string& meeting_id,
                                  const std::filesystem::path& folder, const std::string& stored_folder_path) {
  finalize::FinalizeEnv env;
  env.was_deleted = [](const std::string&) { return false; };
  env.pause = [](std::chrono::milliseconds) {};
  auto done = finalize::finalize_at_stop(pool, meeting_id, finalize::MeetingFolder{folder, stored_folder_path},
                                         "completed", env);
  ASSERT_TRUE(done) << done.error();
}

}  // namespace corvane::diarization::testing
