// The meeting reads and the transcript save of the interface, called through the command table as the page calls
// them: `api_get_meetings` over 1,000 meetings of 500 segments each, stored as the program stores them
// (bench/store_fill.h; goal: 150 ms), `api_get_meeting` of one meeting with 5,000 segments that carry word
// timings (goal: 50 ms), both including reading the rows, building the records and the answer's JSON; and
// `api_save_transcript` of a meeting's 2,000 segments over its 2,000 stored rows, once with rows that no
// diarization labelled (/0) and once with every row carrying a detected and an assigned speaker that the save
// keeps (/1).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "api/commands.h"
#include "api/transcript_commands.h"
#include "store_fill.h"
#include "database/app_state.h"
#include "database/database_manager.h"
#include "shell/dispatcher.h"
#include "shell/headless/headless_shell.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

constexpr int kListMeetings = 1'000;
constexpr int kListSegments = 500;
constexpr int kDetailSegments = 5'000;
constexpr int kWordsPerSegment = 12;
constexpr int kSaveSegments = 2'000;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "meetings_api_bench: {}\n", what);
  std::exit(1);
}

// A word list as the live transcription stores it.
std::string words_json(double start) {
  std::string out = "[";
  for (int w = 0; w < kWordsPerSegment; ++w) {
    if (w) out += ',';
    out += fmt::format(R"({{"word":"word{}","startSec":{:.2f},"endSec":{:.2f},"confidence":0.87}})", w,
                       start + w * 0.25, start + w * 0.25 + 0.2);
  }
  return out + "]";
}

void insert_meeting(database::Connection& c, const std::string& id, int segments, bool words) {
  auto meeting = c.prepare("INSERT INTO meetings (id, title, created_at, updated_at, status) VALUES (?1, ?2, ?3, ?3, "
                           "'completed')");
  auto segment = c.prepare("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, "
                           "audio_end_time, duration, speaker, sequence_id, words) "
                           "VALUES (?1, ?2, ?3, '2025-01-02T03:04:05Z', ?4, ?5, 3.0, ?6, ?7, ?8)");
  if (!meeting || !segment) die("prepare failed");
  if (!meeting->bind(1, id) || !meeting->bind(2, "Weekly " + id) || !meeting->bind(3, "2025-01-02T03:04:05+00:00") ||
      !meeting->run()) {
    die("meeting insert failed");
  }
  for (int i = 0; i < segments; ++i) {
    const double start = i * 3.0;
    segment->reset();
    const database::Value word_list = words ? database::Value(words_json(start)) : database::Value(database::Null{});
    if (!segment->bind(1, fmt::format("{}-t{:06}", id, i)) || !segment->bind(2, id) ||
        !segment->bind(3, "we went over the budget and the roadmap for the next quarter once more") ||
        !segment->bind(4, start) || !segment->bind(5, start + 3.0) || !segment->bind(6, i % 2 ? "mic" : "system") ||
        !segment->bind(7, static_cast<std::int64_t>(i)) || !segment->bind(8, word_list) || !segment->run()) {
      die("segment insert failed");
    }
  }
}

// A migrated store behind a headless shell that answers the Meetings API's commands.
struct Fixture {
  fs::path dir;
  std::shared_ptr<database::AppState> state;
  std::unique_ptr<shell::HeadlessShell> shell;

  explicit Fixture(std::string_view name) {
    dir = fs::temp_directory_path() / fmt::format("corvane-meetings-api-bench-{}-{}", ::getpid(), name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto mgr = database::DatabaseManager::open((dir / "corvane_meetings.sqlite").string(),
                                               (dir / "corvane_meetings.db").string());
    if (!mgr) die(mgr.error().text());
    state = std::make_shared<database::AppState>(database::AppState{std::move(*mgr)});
    auto table = std::make_shared<shell::CommandTable>();
    for (auto& e : api::api_commands()) {
      if (!table->add(std::move(e))) die("command table");
    }
    for (auto& e : api::transcript_commands()) {
      if (!table->add(std::move(e))) die("command table");
    }
    shell::ShellHooks hooks;
    hooks.app_data_dir = [app = dir / "app"] { return util::Result<fs::path>(app); };
    hooks.invoke_handler = shell::Dispatcher(table).handler();
    auto built = shell::HeadlessShell::build(std::move(hooks));
    if (!built) die(built.error());
    shell = std::move(*built);
    shell->state().manage(state);
  }
  ~Fixture() {
    shell.reset();
    state->database_manager.pool().close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  template <class Fill>
  void fill(Fill&& rows) {
    bench::fill_store(state->database_manager.pool(), std::forward<Fill>(rows));
  }

  // The size of the answer's text as the page receives it.
  std::size_t answer_bytes(const std::string& command, util::OrderedJson args) {
    auto answer = shell->invoke_written(command, std::move(args));
    if (!answer) die(util::to_compact(answer.error()));
    return answer->size();
  }
};

void BM_api_get_meetings(benchmark::State& state) {
  static Fixture f("list");
  static bool filled = false;
  if (!filled) {
    bench::fill_meetings(f.state->database_manager.pool(), 0, kListMeetings, kListSegments,
                         (f.dir / "meetings").string());
    filled = true;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = f.answer_bytes("api_get_meetings", util::OrderedJson::object());
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["meetings"] = kListMeetings;
  state.counters["segments"] = static_cast<double>(kListMeetings) * kListSegments;
  state.counters["answer_KB"] = static_cast<double>(bytes) / 1e3;
}
BENCHMARK(BM_api_get_meetings)->Unit(benchmark::kMillisecond)->MinTime(2.0)->MeasureProcessCPUTime()->UseRealTime();

void BM_api_get_meeting(benchmark::State& state) {
  static Fixture f("details");
  static bool filled = false;
  if (!filled) {
    f.fill([](database::Connection& c) {
      insert_meeting(c, "long-meeting", kDetailSegments, true);
      // Neighbours, so that the meeting's rows are picked out of a larger table.
      for (int m = 0; m < 20; ++m) insert_meeting(c, fmt::format("other-{:02}", m), 500, true);
    });
    filled = true;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = f.answer_bytes("api_get_meeting", {{"meetingId", "long-meeting"}});
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["segments"] = kDetailSegments;
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_api_get_meeting)->Unit(benchmark::kMillisecond)->MinTime(2.0)->MeasureProcessCPUTime()->UseRealTime();

// The transcript the page hands back: the stored rows' segments, ids, times and sequence numbers as it read them.
util::OrderedJson save_arguments(const std::string& id) {
  util::OrderedJson segments = util::OrderedJson::array();
  for (int i = 0; i < kSaveSegments; ++i) {
    const double start = i * 3.0;
    segments.push_back({{"id", fmt::format("{}-t{:06}", id, i)},
                        {"text", "we went over the budget and the roadmap for the next quarter once more"},
                        {"timestamp", "2025-01-02T03:04:05Z"},
                        {"audio_start_time", start},
                        {"audio_end_time", start + 3.0},
                        {"duration", 3.0},
                        {"speaker", i % 2 ? "mic" : "system"},
                        {"sequence_id", i}});
  }
  return {{"meetingId", id}, {"meetingTitle", "Weekly " + id}, {"transcripts", std::move(segments)}};
}

void BM_api_save_transcript(benchmark::State& state) {
  const bool labelled = state.range(0) != 0;
  Fixture f(labelled ? "save-labelled" : "save");
  const std::string id = "saved-meeting";
  f.fill([&](database::Connection& c) {
    for (int m = 0; m < 20; ++m) insert_meeting(c, fmt::format("other-{:02}", m), 500, false);
  });
  // The saved meeting's rows go in with the search index's triggers, since the save deletes them through it.
  {
    auto lease = f.state->database_manager.pool().acquire();
    if (!lease) die(lease.error().text());
    auto& c = lease->get();
    auto tx = database::Transaction::begin(c, database::Transaction::Mode::Immediate);
    if (!tx) die(tx.error().text());
    insert_meeting(c, id, kSaveSegments, false);
    if (labelled) {
      auto speakers = c.execute_script(
        "INSERT INTO meeting_speakers (id, meeting_id, source_cluster_key, display_order, placeholder_label, "
        "binding_source, created_at, updated_at) VALUES "
        "(1, 'saved-meeting', 'Speaker 1', 0, 'Speaker 1', 'auto', '2025-01-02T03:04:05+00:00', "
        "'2025-01-02T03:04:05+00:00'), "
        "(2, 'saved-meeting', 'Speaker 2', 1, 'Speaker 2', 'auto', '2025-01-02T03:04:05+00:00', "
        "'2025-01-02T03:04:05+00:00'); "
        "UPDATE transcripts SET detected_meeting_speaker_id = 1 + (sequence_id % 2), assigned_meeting_speaker_id = 1 "
        "WHERE meeting_id = 'saved-meeting'");
      if (!speakers) die(speakers.error().text());
    }
    if (auto r = tx->commit(); !r) die(r.error().text());
  }
  const util::OrderedJson args = save_arguments(id);
  for (auto _ : state) {
    std::size_t bytes = f.answer_bytes("api_save_transcript", args);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["segments"] = kSaveSegments;
}
BENCHMARK(BM_api_save_transcript)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
