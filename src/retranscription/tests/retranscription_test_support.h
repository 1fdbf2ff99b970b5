// Test support of the retranscription: a migrated database in a temporary folder (the database tests' fixture)
// with a meeting folder beside it, and makers of new segments and speakers; the batch stages' progress log.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "database/speakers_repository.h"
#include "database/tests/db_test_support.h"
#include "import/tests/import_test_support.h"
#include "retranscription/meeting_files.h"

namespace corvane::retranscription::testing {

using database::TranscriptSegment;
using import::testing::ProgressLog;
using import::testing::Report;

inline TranscriptSegment new_segment(std::string id, std::optional<double> start, std::optional<double> end,
                                     std::string text = "words") {
  TranscriptSegment s;
  s.id = std::move(id);
  s.text = std::move(text);
  s.timestamp = "2026-01-01T00:00:00+00:00";
  s.audio_start_time = start;
  s.audio_end_time = end;
  if (start && end) s.duration = *end - *start;
  return s;
}

class RetranscriptionDbTest : public database::db_testing::DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    folder_ = dir_ / "Weekly_2026-01-01_10-00";
    std::filesystem::create_directories(folder_);
    add_meeting("m1", "Weekly");
  }

  RetranscribedFiles files() const { return {folder_, "m1", "audio.mp4", "openai-compatible", 42.5}; }

  // A speaker row with an embedding stored as `values` (none: NULL blob and dimension).
  void add_speaker_with(std::int64_t id, const std::string& label, std::int64_t order,
                        const std::optional<std::vector<float>>& values, const std::string& meeting = "m1") {
    add_speaker(id, meeting, "c" + std::to_string(id), label, order);
    if (values) {
      exec("UPDATE meeting_speakers SET embedding = ?, embedding_dim = ? WHERE id = ?",
           {database::SpeakerProfilesRepository::encode_embedding(*values), static_cast<std::int64_t>(values->size()),
            id});
    }
  }

  std::vector<std::string> row_ids(const std::string& meeting = "m1") {
    std::vector<std::string> ids;
    auto rows = db().query<std::string>("SELECT id FROM transcripts WHERE meeting_id = ? ORDER BY rowid",
                                        std::vector<database::Value>{meeting},
                                        [](database::Statement& s) { return s.get_text(0); });
    EXPECT_TRUE(rows);
    if (rows) ids = *rows;
    return ids;
  }

  std::filesystem::path folder_;
};

}  // namespace corvane::retranscription::testing
