// The launch reconcile that start-up waits for: 20 meetings left 'recording', each folder with 2 000 transcript
// segments, finalised into a fresh database (folder reads, row upserts and 40 000 transcript inserts). Goal: well
// under a second.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "audio/recording/transcript_files.h"
#include "database/database_manager.h"
#include "finalize/reconcile.h"
#include "util/allocator_policy.h"

namespace {

using namespace corvane::database;
namespace fs = std::filesystem;

// The allocator as the program bounds it at its start, before the process's second thread.
[[maybe_unused]] const bool kAllocatorBound = (corvane::util::bound_process_allocator(), true);

constexpr int kMeetings = 20;
constexpr int kSegments = 2000;

// std::exit skips the destructors of locals and the cleanup in the callers, so a failed run leaves
// its temporary folder on disk.
[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "finalize_bench: {}\n", what);
  std::exit(1);
}

// Builds one list that is written to each of the meeting folders, so the ids seg-0 to seg-1999
// repeat from meeting to meeting.
std::vector<TranscriptSegment> segments() {
  std::vector<TranscriptSegment> out;
  out.reserve(kSegments);
  for (int i = 0; i < kSegments; ++i) {
    TranscriptSegment s;
    s.id = fmt::format("seg-{}", i);
    s.text = fmt::format("segment {} of the weekly planning meeting with a few more words", i);
    s.timestamp = "2025-03-04T09:07:00Z";
    // Segments lie end to end, three seconds each: i = 1 spans 3.0 to 6.0, and the last one ends
    // at 6000.0.
    s.audio_start_time = i * 3.0;
    s.audio_end_time = i * 3.0 + 3.0;
    s.speaker = i % 2 ? "mic" : "system";
    s.sequence_id = static_cast<std::uint64_t>(i + 1);
    out.push_back(std::move(s));
  }
  return out;
}

void BM_reconcile_20_meetings(benchmark::State& state) {
  const fs::path base = fs::temp_directory_path() / fmt::format("finalize-bench-{}", ::getpid());
  const auto lines = segments();
  corvane::finalize::ReconcileOptions options;
  // Answers false for any id, and the rebuild callback below does nothing, so no rebuild work
  // enters the timing.
  options.live = [](const std::string&) { return false; };
  options.start_rebuild = [](const Pool&, const fs::path&) {};
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new folder per iteration gives each reconcile an unreconciled database.
    const fs::path dir = base / std::to_string(round++);
    const fs::path root = dir / "recordings";
    fs::create_directories(root);
    auto mgr = DatabaseManager::open((dir / "m.sqlite").string(), (dir / "m.db").string());
    if (!mgr) die(mgr.error().text());
    Pool pool = mgr->pool();
    for (int m = 0; m < kMeetings; ++m) {
      const std::string id = fmt::format("meeting-{}", m);
      fs::create_directories(root / id);
      if (!corvane::audio::recording::transcripts_json::write(root / id, lines)) die("write failed");
      // ?1 serves as both id and folder_path, so the stored path is the folder's name relative to
      // root. The minute is fixed and m fills the seconds, which stay valid only up to 60
      // meetings.
      auto r = pool.execute(
          "INSERT INTO meetings (id, title, created_at, updated_at, folder_path, status) VALUES (?1, 'Plan', ?2, ?2, "
          "?1, 'recording')",
          {id, fmt::format("2025-01-01T00:00:{:02}+00:00", m)});
      if (!r) die(r.error().text());
    }
    state.ResumeTiming();
    auto report = corvane::finalize::reconcile_recording_rows_at_launch(pool, root, options);
    state.PauseTiming();
    // Without this check, a reconcile that skipped meetings would pass as a fast one.
    if (report.finalized != kMeetings) die(corvane::finalize::debug_text(report));
    pool.close();
    std::error_code ec;
    fs::remove_all(dir, ec);
    // The timer must be running again when the loop ends or starts its next pass.
    state.ResumeTiming();
  }
  std::error_code ec;
  fs::remove_all(base, ec);
}
// The count is fixed because the untimed setup dominates each iteration.
BENCHMARK(BM_reconcile_20_meetings)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
