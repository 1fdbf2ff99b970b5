// Filling a benchmark's meetings store fast: the rows go in one transaction with the search index's insert
// trigger set aside (the benchmarks that use this do not read the index, and filling it row by row would take
// minutes), then the trigger comes back and the planner's statistics are gathered. A failure ends the program.
#pragma once

#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "database/pool.h"
#include "database/sqlite.h"

namespace corvane::bench {

template <class Fill>
void fill_store(const database::Pool& pool, Fill&& rows) {
  auto die = [](const std::string& what) {
    fmt::print(stderr, "store fill: {}\n", what);
    std::exit(1);
  };
  auto lease = pool.acquire();
  if (!lease) die(lease.error().text());
  auto& c = lease->get();
  auto tx = database::Transaction::begin(c, database::Transaction::Mode::Immediate);
  if (!tx) die(tx.error().text());
  auto trigger = c.query_optional<std::string>(
      "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'transcripts_fts_after_insert'", {},
      [](database::Statement& st) { return st.get_text(0); });
  if (!trigger || !*trigger) die("no insert trigger");
  if (auto r = c.execute_script("DROP TRIGGER transcripts_fts_after_insert"); !r) die(r.error().text());
  rows(c);
  if (auto r = c.execute_script(**trigger); !r) die(r.error().text());
  if (auto r = tx->commit(); !r) die(r.error().text());
  if (auto r = c.execute_script("ANALYZE"); !r) die(r.error().text());
}

}  // namespace corvane::bench
