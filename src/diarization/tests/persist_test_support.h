// Support for the tests of the diarization database write: a migrated meeting database (the database tests'
// fixture) with one meeting and a helper to add transcript rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/tests/db_test_support.h"
#include "diarization/tests/plan_builders.h"

namespace corvane::diarization::testing {

class MeetingDb : public database::db_testing::DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    add_meeting("m1");
  }

  // One transcript row with the columns persistence reads and copies.
  void add_row(const std::string& id, std::optional<double> start, std::optional<double> end,
               const std::string& text = "text", const std::optional<std::string>& words = std::nullopt,
               std::optional<std::int64_t> assigned = std::nullopt, const std::string& meeting = "m1") {
    exec(
        "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration, "
        "speaker, assigned_meeting_speaker_id, words) VALUES (?, ?, ?, '2025-01-02T03:04:05Z', ?, ?, 4.5, 'mic', ?, ?)",
        {id, meeting, text, opt(start), opt(end), opt(assigned), opt(words)});
  }

  std::vector<std::string> rows(const std::string& sql) { return database::db_testing::raw_rows(db().raw(), sql); }
};

}  // namespace corvane::diarization::testing
