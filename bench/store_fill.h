// Filling a benchmark's meetings store. Two ways, and neither sets the search index aside: a row stored without
// its index entry makes a later delete of that row fail with "database disk image is malformed".
//   - fill_meetings: the program's own kind of meetings written through the repositories' own writes, as the
//     program stores them (a title, a folder, a transcript whose rows alternate between the microphone and the
//     system speaker, a summary), meeting by meeting; no planner statistics, as the program gathers none. The one
//     fixture of every benchmark that reads meetings: each reads the store it leaves.
//   - fill_store: rows a benchmark writes itself in one transaction, then the planner's statistics.
// A failure ends the program.
#pragma once

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "database/pool.h"
#include "database/sqlite.h"
#include "database/summary_processes_repository.h"
#include "database/transcripts_repository.h"
#include "util/log.h"

namespace corvane::bench {

[[noreturn]] inline void store_fill_failed(const std::string& what) {
  fmt::print(stderr, "store fill: {}\n", what);
  std::exit(1);
}

template <class Fill>
void fill_store(const database::Pool& pool, Fill&& rows) {
  auto lease = pool.acquire();
  if (!lease) store_fill_failed(lease.error().text());
  auto& c = lease->get();
  auto tx = database::Transaction::begin(c, database::Transaction::Mode::Immediate);
  if (!tx) store_fill_failed(tx.error().text());
  rows(c);
  if (auto r = tx->commit(); !r) store_fill_failed(r.error().text());
  if (auto r = c.execute_script("ANALYZE"); !r) store_fill_failed(r.error().text());
}

// The id fill_meetings gives the meeting numbered `n` (from 0).
inline std::string filled_meeting_id(int n) { return fmt::format("meeting-{:05}", n); }

// Meetings numbered `from` up to `to` (excluded), each of `rows` transcript rows, under `folders`.
inline void fill_meetings(const database::Pool& pool, int from, int to, int rows, const std::string& folders) {
  // The repositories report every meeting they store; a fill of thousands would drown the benchmark's output.
  auto filter = util::exchange_log_filter([](util::LogLevel level, std::string_view) {
    return level >= util::LogLevel::Warn;
  });
  for (int n = from; n < to; ++n) {
    const std::string id = filled_meeting_id(n);
    std::vector<database::TranscriptSegment> segments(static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i) {
      auto& s = segments[static_cast<std::size_t>(i)];
      s.text = fmt::format("Point {} of meeting {}: we agreed to ship the draft on Thursday and review it after.",
                           i, n);
      s.timestamp = fmt::format("2026-03-{:02}T10:{:02}:{:02}+00:00", 1 + n % 28, i * 4 / 60, i * 4 % 60);
      s.audio_start_time = i * 4.0;
      s.audio_end_time = i * 4.0 + 3.5;
      s.duration = 3.5;
      s.speaker = i % 2 ? "system" : "mic";
      s.sequence_id = static_cast<std::uint64_t>(i);
    }
    auto saved = database::TranscriptsRepository::save_transcript(pool, id, fmt::format("Weekly sync {}", n),
                                                                  segments, folders + "/" + id);
    if (!saved) store_fill_failed(saved.error());
    const util::Json summary = {
        {"markdown", fmt::format("# Weekly sync {}\n\n## Decisions\n- Ship the draft on Thursday\n", n)}};
    auto summarised = database::SummaryProcessesRepository::upsert_meeting_summary(pool, id, summary);
    if (!summarised) store_fill_failed(summarised.error().text());
  }
  util::set_log_filter(std::move(filter));
}

}  // namespace corvane::bench
