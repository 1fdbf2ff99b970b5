// The retention preview over 10,000 meetings old enough to purge, each with 50 transcript segments, all under
// the recordings root (goal: under 1 s). It includes the candidate query, the listing of the meetings under the
// root, one transcript count per listed meeting and the answer's JSON.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "store_fill.h"
#include "config/recording_preferences.h"
#include "database/database_manager.h"
#include "database/models.h"
#include "recordings/retention_preview.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

// Fills a temporary database once with 500,000 transcript rows, then times the retention preview
// over it. The fixture opens the database, fills it through a pooled connection and keeps it for
// the whole process. The preview gets a fixed current time, so its answer does not depend on the
// day of the run. The count it reports is checked after the loop, so a preview that listed fewer
// meetings cannot pass as a fast one.
constexpr int kMeetings = 10'000;
constexpr int kSegments = 50;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "retention_preview_bench: {}\n", what);
  std::exit(1);
}

struct Fixture {
  fs::path dir;
  fs::path root;
  std::unique_ptr<database::DatabaseManager> manager;

  Fixture() {
    dir = fs::temp_directory_path() / fmt::format("corvane-retention-bench-{}", ::getpid());
    fs::remove_all(dir);
    root = dir / "corvane-recordings";
    fs::create_directories(root);
    auto opened = database::DatabaseManager::open((dir / "corvane_meetings.sqlite").string(),
                                                  (dir / "corvane_meetings.db").string());
    if (!opened) die(opened.error().text());
    manager = std::make_unique<database::DatabaseManager>(std::move(*opened));
    fill();
  }
  ~Fixture() {
    // The pool is closed before the folder with its database files is removed.
    manager->pool().close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void fill() {
    bench::fill_store(manager->pool(), [](database::Connection& c) { insert_meetings(c); });
  }

  static void insert_meetings(database::Connection& c) {
    // Parameter 3 is used twice, so a meeting's creation and update times are equal.
    auto meeting = c.prepare(
        "INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?1, ?2, ?3, ?3, ?4)");
    auto segment = c.prepare(
        "INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES (?1, ?2, ?3, '2024-01-02T03:04:05Z')");
    if (!meeting || !segment) die("prepare failed");
    for (int m = 0; m < kMeetings; ++m) {
      const std::string id = fmt::format("meeting-{:05}", m);
      // SQLite refuses new bindings on a statement that has run until it is reset; the segment
      // statement below needs the same.
      meeting->reset();
      if (!meeting->bind(1, id) || !meeting->bind(2, "Weekly " + id) ||
          !meeting->bind(3, "2024-01-02T03:04:05+00:00") ||
          !meeting->bind(4, fmt::format("Weekly {:05}_2024-01-02_03-04", m)) || !meeting->run()) {
        die("meeting insert failed");
      }
      for (int i = 0; i < kSegments; ++i) {
        segment->reset();
        // Most meetings were transcribed; every tenth holds only blank rows.
        const char* text = m % 10 == 0 ? "   " : "we went over the budget and the roadmap once more";
        if (!segment->bind(1, fmt::format("{}-t{:03}", id, i)) || !segment->bind(2, id) || !segment->bind(3, text) ||
            !segment->run()) {
          die("segment insert failed");
        }
      }
    }
  }
};

void BM_retention_preview(benchmark::State& state) {
  // Static because the library may call this function several times while it looks for an
  // iteration count that fills the minimum time; the store is filled only on the first call.
  static Fixture f;
  config::RecordingPreferences preferences = config::RecordingPreferences::defaults();
  preferences.recordings_root = f.root;
  preferences.audio_retention_days = 30;
  // Thirty days before this is 2025-05-02, long after the meetings' date of 2024-01-02, so all of
  // them are past the limit.
  const auto now = *database::parse_utc_datetime_text("2025-06-01T00:00:00Z");
  std::size_t listed = 0;
  for (auto _ : state) {
    auto preview = recordings::compute_retention_preview(preferences, f.manager->pool(), now);
    if (!preview) die(preview.error());
    listed = (*preview)["count"].get<std::size_t>();
    benchmark::DoNotOptimize(listed);
  }
  // All 10,000 must be listed, those with blank transcripts included.
  if (listed != static_cast<std::size_t>(kMeetings)) die(fmt::format("listed {} meetings", listed));
  state.counters["meetings"] = kMeetings;
  state.counters["segments"] = static_cast<double>(kMeetings) * kSegments;
}
BENCHMARK(BM_retention_preview)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
