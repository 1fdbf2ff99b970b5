// Support shared by the finalisation tests: a migrated database (db_test_support.h) with a recordings root in the
// same temporary folder, meeting folders written the way a recording writes them, and an environment whose
// deleted marks are a local set and whose retry pause only counts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/recording/transcript_files.h"
#include "finalize/finalize.h"
#include "database/tests/db_test_support.h"
#include "util/json.h"

namespace corvane::finalize::testing {

using database::db_testing::LogCapture;

inline TranscriptSegment seg(std::optional<std::uint64_t> seq, std::optional<double> start = std::nullopt,
                             std::optional<double> end = std::nullopt, std::string text = "") {
  TranscriptSegment s;
  s.id = "seg-" + (seq ? std::to_string(*seq) : std::string("x"));
  s.text = text.empty() ? "line " + (seq ? std::to_string(*seq) : std::string("x")) : text;
  s.timestamp = "2025-03-04T09:07:00Z";
  s.audio_start_time = start;
  s.audio_end_time = end;
  s.sequence_id = seq;
  return s;
}

// Segments with sequence ids first..last, one second each.
inline std::vector<TranscriptSegment> seq_range(std::uint64_t first, std::uint64_t last) {
  std::vector<TranscriptSegment> out;
  for (std::uint64_t i = first; i <= last; ++i) out.push_back(seg(i, double(i), double(i) + 1.0));
  return out;
}

class FinalizeFixture : public database::db_testing::DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    root_ = dir_ / "recordings";
    std::filesystem::create_directories(root_);
    env_.was_deleted = [this](const std::string& id) { return deleted_.contains(id); };
    env_.pause = [this](std::chrono::milliseconds) { ++pauses_; };
  }

  // A meeting folder under the recordings root; its stored form is the name.
  MeetingFolder make_folder(const std::string& name, const std::optional<std::string>& metadata = std::nullopt,
                            const std::optional<std::vector<TranscriptSegment>>& segments = std::nullopt) {
    auto path = root_ / name;
    std::filesystem::create_directories(path);
    if (metadata) database::db_testing::write_file(path / "metadata.json", *metadata);
    if (segments) {
      auto w = audio::recording::transcripts_json::write(path, *segments);
      EXPECT_TRUE(w) << w.error();
    }
    return MeetingFolder{path, name};
  }

  void add_row(const std::string& id, const std::string& title, const std::optional<std::string>& folder,
               const std::string& status, const std::string& created_at = "2025-01-02T03:04:05+00:00") {
    exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path, status) VALUES (?, ?, ?, ?, ?, ?)",
         {id, title, created_at, created_at, opt(folder), status});
  }

  void add_row_segment(const std::string& meeting, std::optional<std::int64_t> seq, std::optional<double> start,
                       std::optional<double> end) {
    static int n = 0;
    exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, "
         "sequence_id) VALUES (?, ?, 'stored', 't', ?, ?, ?)",
         {"stored-" + std::to_string(++n), meeting, opt(start), opt(end), opt(seq)});
  }

  std::int64_t rows_of(const std::string& meeting) {
    return count("SELECT COUNT(*) FROM transcripts WHERE meeting_id = ?", {meeting});
  }
  std::optional<std::string> column(const std::string& col, const std::string& meeting) {
    return text("SELECT " + col + " FROM meetings WHERE id = ?", {meeting});
  }

  std::filesystem::path root_;
  std::set<std::string> deleted_;
  int pauses_ = 0;
  FinalizeEnv env_;
};

}  // namespace corvane::finalize::testing
