/*
 * Checks, with real files in temporary directories, how a recording gets its folder and its
 * metadata.json. A meeting name is sanitised and stamped into a folder name, and a folder in which
 * nothing was recorded can be taken back. Metadata is compared as exact text and then changed
 * through the updater, which works on what the file already holds. The last test runs these steps
 * together through initialize_meeting_folder, with a fixed time so that names repeat.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/recording/meeting_folder.h"
#include "audio/recording/meeting_metadata.h"
#include "audio/recording/meeting_preparation.h"
#include "audio/recording/metadata_writer.h"
#include "util/json.h"
#include "util/meeting_folder_guard.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"
#include "util/time_format.h"

namespace corvane::audio::recording {
namespace {

namespace fs = std::filesystem;
using util::testing::read_file;
using util::testing::write_file;

// Metadata keeps the microseconds of this time, while the folder stamp stops at the minute. Two
// meetings of one name within that minute therefore clash and need a number.
const util::TimePoint kNow = *util::parse_rfc3339("2025-03-14T09:26:53.589793+00:00");
constexpr std::string_view kStamp = "2025-03-14_09-26";

TEST(MeetingFolderNames, SanitisedNameAndStamp) {
  // The folder column holds everything before the stamp, so its last underscore is the separator:
  // a name of spaces is trimmed to nothing and leaves just "_".
  struct Case {
    std::string name, folder;
  } cases[] = {
      {"Q1/Q2: plan?", "Q1_Q2_ plan__"},
      {"   ", "_"},
      {"a\tb", "a_b_"},
      {"\tx\t", "_x__"},
      {"  Weekly sync  ", "Weekly sync_"},
      {"<a>|\"b\"*\\", "_a___b____"},
      {"caf\u00e9 \u0085", "caf\u00e9 __"},
      // No folder is hidden, nor named after its parent.
      {"..", "___"},
      {" .hidden", "_hidden_"},
      {"v1.0.", "v1.0._"},
  };
  // Control characters are replaced before trimming: the tabs around "x" become underscores and
  // stay, while the plain spaces around "Weekly sync" go. The trailing dot of "v1.0." is kept, but
  // leading dots are replaced.
  for (const auto& c : cases) {
    EXPECT_EQ(meeting_folder_name(sanitize_filename(c.name), 1, kStamp), c.folder + std::string(kStamp)) << c.name;
  }
  EXPECT_EQ(meeting_folder_name("Standup", 2, kStamp), "Standup (2)_2025-03-14_09-26");
}

TEST(MeetingFolderCreation, ExclusiveOwnerOnlyAndLongNamesFit) {
  util::testing::TempDir tmp("cz-folder");
  const fs::path root = tmp / "missing" / "root";
  auto first = create_meeting_folder(root, "Standup", true, kNow);
  // Same name, same minute: the existing folder is not reused, and the call moves on to the next
  // number.
  auto second = create_meeting_folder(root, "Standup", false, kNow);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->filename(), "Standup_2025-03-14_09-26");
  EXPECT_EQ(second->filename(), "Standup (2)_2025-03-14_09-26");
  EXPECT_EQ(util::testing::mode_of(root), 0700u);
  EXPECT_EQ(util::testing::mode_of(*first), 0700u);
  for (auto sub : CHECKPOINT_FOLDERS) EXPECT_TRUE(fs::is_directory(*first / sub)) << sub;
  EXPECT_FALSE(fs::exists(*second / ".checkpoints"));

  std::string long_name;
  for (int i = 0; i < 300; ++i) long_name += "\u65e5";
  auto long_folder = create_meeting_folder(root, long_name, true, kNow);
  ASSERT_TRUE(long_folder) << long_folder.error();
  const std::string leaf = long_folder->filename().string();
  // The name is 900 bytes, three per character. The stamp and its underscore take 17, and 79 whole
  // characters take 237, which makes 254. An 80th would give 257, over the 255 bytes common Linux
  // file systems allow.
  EXPECT_EQ(leaf.size(), 254u);
  EXPECT_EQ(leaf.substr(0, 237), long_name.substr(0, 237));
  EXPECT_TRUE(util::is_meeting_folder_name(leaf));
  EXPECT_TRUE(util::guard_meeting_folder(*long_folder, root));
  EXPECT_TRUE(util::guard_meeting_folder(*second, root));

  write_file(tmp / "file", "x");
  EXPECT_FALSE(create_meeting_folder(tmp / "file", "Standup", false, kNow));
}

// Only a folder with nothing of a meeting in it is taken back; anything else is left as it is.
TEST(MeetingFolderCreation, AnUnusedFolderIsTakenBackAndNothingElse) {
  util::testing::TempDir tmp("cz-folder");
  const fs::path root = tmp / "root";
  auto unused = create_meeting_folder(root, "A", true, kNow);
  auto with_chunk = create_meeting_folder(root, "B", true, kNow);
  auto with_transcript = create_meeting_folder(root, "C", false, kNow);
  ASSERT_TRUE(unused && with_chunk && with_transcript);
  // All three folders get a metadata.json, so that file alone does not count as content; the chunk
  // and the transcript do.
  for (const auto& f : {*unused, *with_chunk, *with_transcript}) write_file(f / "metadata.json", "{}");
  write_file(*with_chunk / ".checkpoints_mic" / "audio_chunk_000.mp4", "x");
  write_file(*with_transcript / "transcripts.json", "{}");

  // The result has two layers: the outer one says whether the call worked, the inner bool whether
  // the folder was removed.
  auto removed = remove_unused_meeting_folder(*unused, root);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(*unused));
  for (const auto& kept : {*with_chunk, *with_transcript}) {
    auto r = remove_unused_meeting_folder(kept, root);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
    EXPECT_TRUE(fs::exists(kept / "metadata.json")) << kept;
  }
  EXPECT_TRUE(fs::exists(*with_chunk / ".checkpoints"));
  // Outside the recordings root nothing is touched.
  auto elsewhere = create_meeting_folder(tmp / "other", "D", true, kNow);
  ASSERT_TRUE(elsewhere);
  // Here the outer result is false: an unused folder outside the given root is an error, not a
  // folder that was merely kept.
  EXPECT_FALSE(remove_unused_meeting_folder(*elsewhere, root));
  EXPECT_TRUE(fs::exists(*elsewhere / ".checkpoints"));
}

MeetingMetadata prepared_record() {
  MeetingMetadata m;
  m.meeting_name = "Weekly sync";
  m.created_at = util::rfc3339(kNow);
  m.audio_file = "audio.mp4";
  return m;
}

// Compared as exact text, so key order, the two-space indent and the absence of a final newline
// are part of the format. Unknown values appear as null, but the start record's keys are left out
// altogether.
constexpr std::string_view kNoSnapshot = R"({
  "version": "1.1",
  "meeting_id": null,
  "meeting_name": "Weekly sync",
  "created_at": "2025-03-14T09:26:53.589793+00:00",
  "completed_at": null,
  "duration_seconds": null,
  "devices": {
    "microphone": null,
    "system_audio": null
  },
  "audio_file": "audio.mp4",
  "transcript_file": "transcripts.json",
  "sample_rate": 16000,
  "status": "recording"
})";

constexpr std::string_view kWithSnapshot = R"({
  "version": "1.1",
  "meeting_id": "m-1",
  "meeting_name": "Weekly sync",
  "created_at": "2025-03-14T09:26:53.589793+00:00",
  "completed_at": null,
  "duration_seconds": null,
  "devices": {
    "microphone": null,
    "system_audio": null
  },
  "audio_file": "audio.mp4",
  "transcript_file": "transcripts.json",
  "sample_rate": 16000,
  "status": "recording",
  "session_key": "0b7c4a7e-5f0e-4b8e-9a51-3c2d1e0f9a8b",
  "transcription": {
    "provider": "local-whisper",
    "model": "base",
    "language": null,
    "decode": {
      "word_timings": true,
      "custom_words": {
        "enabled": true,
        "words": [
          "Corvane",
          "Vellaros"
        ]
      }
    }
  },
  "capture": {
    "channel_mode": null,
    "live_transcription": true,
    "flags": [
      {
        "name": "truth_writer",
        "source": "EnvOverride"
      }
    ]
  }
})";

TEST(MeetingMetadataFile, GoldenForms) {
  util::testing::TempDir tmp("cz-meta");
  ASSERT_TRUE(write_metadata(tmp.path(), prepared_record()));
  EXPECT_EQ(read_file(tmp / "metadata.json"), kNoSnapshot);
  EXPECT_EQ(util::testing::mode_of(tmp / "metadata.json"), 0600u);

  using namespace config::feature_flags;
  std::vector<FlagEntry> entries;
  // With every flag at its default value and source the list is empty, so the metadata names
  // departures from the defaults only.
  for (FlagName f : all_flags()) entries.push_back({f, flag_default(f), FlagSource::Default});
  EXPECT_TRUE(flags_at_start(EffectiveFlags(entries)).empty());
  // Negating the default makes this a real difference whichever way the default stands. The golden
  // text shows the flag's name and source, not its value.
  entries[0] = {FlagName::TruthWriter, !std::get<bool>(flag_default(FlagName::TruthWriter)), FlagSource::EnvOverride};

  MeetingMetadata m = prepared_record();
  m.meeting_id = "m-1";
  m.set_start_record({"0b7c4a7e-5f0e-4b8e-9a51-3c2d1e0f9a8b",
                      {"local-whisper", "base", std::nullopt, {true, {true, {"Corvane", "Vellaros"}}}},
                      {std::nullopt, true, flags_at_start(EffectiveFlags(entries))}});
  EXPECT_EQ(util::to_pretty(to_json(m)), kWithSnapshot);

  // Through the updater: generic object, sorted keys, version 1.1.
  write_file(tmp / "metadata.json", R"({"version": "1.0", "zeta": 1, "alpha": [1.0]})");
  // The file has no deleted_at to clear, yet the call reports true and rewrites it. Unknown keys
  // stay, and 1.0 must not turn into 1.
  auto cleared = metadata_writer::clear_tombstone(tmp.path());
  ASSERT_TRUE(cleared && *cleared);
  EXPECT_EQ(read_file(tmp / "metadata.json"), "{\n  \"alpha\": [\n    1.0\n  ],\n  \"version\": \"1.1\",\n  \"zeta\": 1\n}");
}

TEST(MetadataUpdater, MissingNotAnObjectAndRetriedTombstone) {
  util::testing::TempDir tmp("cz-update");
  // A missing file is a success with the value false, and the updater does not create one.
  auto none = metadata_writer::update(tmp.path(), [](util::Json&) {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(tmp / "metadata.json"));

  write_file(tmp / "metadata.json", "[]");
  auto bad = metadata_writer::update(tmp.path(), [](util::Json&) {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (tmp / "metadata.json").string() + " is not a JSON object");
  EXPECT_EQ(read_file(tmp / "metadata.json"), "[]");

  // The first attempt fails (a folder stands where the temporary file goes); the wait clears it.
  ASSERT_TRUE(write_metadata(tmp.path(), prepared_record()));
  write_file(tmp / ".metadata.json.tmp" / "blocker", "x");
  std::vector<std::chrono::milliseconds> waits;
  util::testing::LogCapture logs;
  // The wait is passed in, so the test can record it and remove the obstacle between attempts. A
  // single 100 ms wait shows that the second attempt succeeded.
  auto written = metadata_writer::write_tombstone(tmp.path(), "2025-03-15T00:00:00+00:00", [&](auto d) {
    waits.push_back(d);
    fs::remove_all(tmp / ".metadata.json.tmp");
  });
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(*written);
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100)});
  EXPECT_EQ(logs.count_containing("[TOMBSTONE] attempt 1/3 failed for"), 1u);

  // Whole-record writes keep other writers' keys.
  auto labelled = metadata_writer::update(tmp.path(), [](util::Json& o) { o["host_label"] = "Me"; });
  ASSERT_TRUE(labelled && *labelled);
  MeetingMetadata m = prepared_record();
  // The record in m knows neither deleted_at nor host_label, so both survive only if the write is
  // merged into the file's present content. A device that is not given is stored as null.
  set_device_info(m, tmp.path(), "Built-in Mic", std::nullopt);
  auto doc = util::Json::parse(read_file(tmp / "metadata.json"));
  EXPECT_EQ(doc["deleted_at"], "2025-03-15T00:00:00+00:00");
  EXPECT_EQ(doc["host_label"], "Me");
  EXPECT_EQ(doc["devices"]["microphone"], "Built-in Mic");
  EXPECT_TRUE(doc["devices"]["system_audio"].is_null());
}

TEST(MeetingPreparation, WithAndWithoutAudioSaving) {
  util::testing::TempDir tmp("cz-prepare");
  Preparation off;
  // With saving off, the folder and metadata are still created, but there are no savers or ledger
  // channels and audio_file is blank.
  ASSERT_TRUE(initialize_meeting_folder({.recordings_root = tmp / "root", .meeting_name = " Plan ", .auto_save = false,
                                         .now = kNow},
                                        off));
  ASSERT_TRUE(off.meeting_folder);
  EXPECT_EQ(off.meeting_folder->filename(), "Plan_2025-03-14_09-26");
  EXPECT_TRUE(off.savers().empty());
  EXPECT_TRUE(off.ledger_channels.empty());
  auto doc = util::Json::parse(read_file(*off.meeting_folder / "metadata.json"));
  EXPECT_EQ(doc["audio_file"], "");
  // Only the folder name is trimmed; the metadata keeps the name as it was given.
  EXPECT_EQ(doc["meeting_name"], " Plan ");
  EXPECT_FALSE(doc.contains("session_key"));

  Preparation on;
  // Leaving auto_save at its default turns the savers on. "Plan" sanitises to the same name as "
  // Plan " above, so this folder gets number 2.
  ASSERT_TRUE(initialize_meeting_folder(
      {.recordings_root = tmp / "root", .meeting_name = "Plan", .meeting_id = "m-2", .now = kNow}, on));
  EXPECT_EQ(on.meeting_folder->filename(), "Plan (2)_2025-03-14_09-26");
  ASSERT_EQ(on.savers().size(), 4u);
  ASSERT_EQ(on.ledger_channels.size(), 4u);
  // Position matters: entry 1 must carry the microphone saver's counters, and entry 3 is the Aec
  // channel.
  EXPECT_EQ(on.ledger_channels[3].first, SaveChannel::Aec);
  EXPECT_EQ(on.ledger_channels[1].second, on.mic_saver->saver->counters());
  EXPECT_EQ(util::Json::parse(read_file(*on.meeting_folder / "metadata.json"))["meeting_id"], "m-2");

  // A file where the root should be: the folder error, nothing recorded.
  write_file(tmp / "blocked", "x");
  Preparation failed;
  EXPECT_FALSE(initialize_meeting_folder({.recordings_root = tmp / "blocked", .meeting_name = "x"}, failed));
  EXPECT_FALSE(failed.meeting_folder);
}

}  // namespace
}  // namespace corvane::audio::recording
